# bash completion for trelvo and trelvo-apply               -*- shell-script -*-
#
# One file for both commands, installed under both names, so that whichever
# bash-completion loads first registers the two; they share the folder
# completion.
#
# trelvo: follows its two argument scans: before the command word only -d
# and --migration-dir are options, and each takes the next word as its
# value, whatever it is; after create only -n and --name are, the name
# being free text; after migrate or fetch nothing is read.
#
# trelvo-apply: an option as the first word, then DB_URL, which nothing can
# complete, then DIR, a folder.

# Sets cur, words and cword from the line being completed.
_trelvo_words() {
  # bash splits words at ':' too, and a folder name may hold one:
  # bash-completion reads them whole (under its newer names from 2.12 on).
  if declare -F _comp_get_words >/dev/null; then
    _comp_get_words -n : cur words cword
  elif declare -F _get_comp_words_by_ref >/dev/null; then
    _get_comp_words_by_ref -n : cur words cword
  else
    cur=${COMP_WORDS[COMP_CWORD]} words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  fi
}

# Offers the folders whose names start with cur.
_trelvo_folders() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  # Readline replaces only what follows the last ':' of the word, and
  # cannot tell that such a rest names a folder: mark it as one here.
  if [[ $cur == *:* ]]; then
    COMPREPLY=("${COMPREPLY[@]/%//}")
    compopt -o nospace 2>/dev/null
    if declare -F _comp_ltrim_colon_completions >/dev/null; then
      _comp_ltrim_colon_completions "$cur"
    elif declare -F __ltrim_colon_completions >/dev/null; then
      __ltrim_colon_completions "$cur"
    fi
  fi
}

_trelvo() {
  local cur words cword
  _trelvo_words
  # Only the words before the one being completed are read as finished.
  local state=top i=1
  while ((i < cword)); do
    local word=${words[i]}
    case $state:$word in
      top:-d | top:--migration-dir) ((i + 1 == cword)) && state=dir; ((i += 1)) ;;
      top:create) state=create ;;
      top:migrate | top:fetch) state=ended ;;
      create:-n | create:--name) ((i + 1 == cword)) && state=name; ((i += 1)) ;;
    esac
    ((i += 1))
  done

  COMPREPLY=()
  case $state in
    top) mapfile -t COMPREPLY < <(compgen -W 'create migrate fetch -d --migration-dir' -- "$cur") ;;
    dir) _trelvo_folders ;;
    create) mapfile -t COMPREPLY < <(compgen -W '-n --name' -- "$cur") ;;
  esac
}

_trelvo_apply() {
  local cur words cword
  _trelvo_words
  # What the word being completed is, from the finished words before it.
  local state=first i=1
  while ((i < cword)); do
    case $state:${words[i]} in
      first:--down | first:--status) state=url ;;
      first:--help | first:--version) state=ended ;;
      first:* | url:*) state=dir ;;
      dir:*) state=ended ;;
    esac
    ((i += 1))
  done

  COMPREPLY=()
  case $state in
    first) mapfile -t COMPREPLY < <(compgen -W '--down --status --help --version' -- "$cur") ;;
    dir) _trelvo_folders ;;
  esac
}

complete -F _trelvo trelvo
complete -F _trelvo_apply trelvo-apply
