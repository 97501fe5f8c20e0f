# Types a line into an interactive bash, zsh or fish on a pseudo-terminal,
# with trelvo's completion loaded as each shell loads it, presses Tab, and
# prints the line as the shell then holds it.
#   zsh -f tab.zsh bash|zsh|fish COMPLETION-DIR LINE
zmodload zsh/zpty || exit 2
case $1 in
  bash)
    zpty shell bash --norc --noprofile -i || exit 2
    zpty -w shell "PS1=''; bind 'set bell-style none'; source /usr/share/bash-completion/bash_completion; source ${(q)2}/trelvo.bash"
    # The marker is written in pieces so that the echo of this line cannot
    # be taken for it.
    zpty -w shell 'bind -x "\"\C-x\": printf \"<li\"\"ne>%s</li\"\"ne>\\n\" \"\$READLINE_LINE\""'
    ;;
  zsh)
    zpty shell zsh -f -i || exit 2
    zpty -w shell "PS1='' PS2='' RPS1=''; unsetopt zle_bracketed_paste beep; fpath=(${(q)2} \$fpath); autoload -Uz compinit; compinit -u -D"
    zpty -w shell '__show() { print -r -- "<li""ne>$BUFFER</li""ne>"; }; zle -N __show; bindkey "^X" __show; bindkey "^I" complete-word'
    ;;
  fish)
    zpty shell fish --no-config -i || exit 2
    zpty -w shell "function fish_prompt; end; function fish_right_prompt; end; set -g fish_greeting; source ${(q)2}/trelvo.fish"
    zpty -w shell 'function __show; printf "<li""ne>%s</li""ne>\n" (commandline); end; bind \cx __show'
    ;;
  *) exit 2 ;;
esac
zpty -n -w shell "$3"$'\t\C-x'
local out
while zpty -r shell out; do
  if [[ $out == *'<line>'*'</line>'* ]]; then
    out=${out#*<line>}
    print -r -- "${out%%</line>*}"
    break
  fi
done
zpty -d shell
