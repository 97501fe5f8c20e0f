# Prints the offers zsh's completion system makes for a command line, one
# a line: runs an interactive zsh on a pseudo-terminal, where completion
# widgets can run, and records in a file what reaches compadd, unquoted.
#   zsh -f complete.zsh FUNCTION-DIR LINE
zmodload zsh/zpty || exit 2
local offers=$(mktemp) || exit 2
zpty shell zsh -f -i
zpty -w shell "PS1='' PS2='' RPS1=''; unsetopt zle_bracketed_paste; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell "zstyle ':completion:*' insert-tab false; __offers=${(q)offers}"
zpty -w shell 'compadd() { if [[ ${@[(I)-[OAD]]} -eq 0 ]]; then local -a __o; builtin compadd -O __o "$@"; print -rl -- ${(Q)__o} >>$__offers; fi; builtin compadd "$@"; }'
# The marker is written in two pieces so that the echo of this line cannot
# be taken for it.
zpty -w shell 'comppostfuncs=(__done); __done() { print -r -- "<e""nd>"; }; bindkey "^I" complete-word'
zpty -n -w shell "$2"$'\t'
local line
while zpty -r shell line; do
  [[ $line == *'<end>'* ]] && break
done
zpty -d shell
sort -u $offers
rm -f $offers
