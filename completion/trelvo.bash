# bash completion for trelvo                                -*- shell-script -*-
#
# Follows trelvo's two argument scans: before the command word only -d and
# --migration-dir are options, and each takes the next word as its value,
# whatever it is; after create only -n and --name are, the name being free
# text; after migrate or fetch nothing is read.

_trelvo() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local state=top i=1
  while [ "$i" -lt "$COMP_CWORD" ]; do
    local word=${COMP_WORDS[i]}
    case $state:$word in
      top:-d | top:--migration-dir) [ $((i + 1)) -eq "$COMP_CWORD" ] && state=dir; i=$((i + 1)) ;;
      top:create) state=create ;;
      top:migrate | top:fetch) state=done ;;
      create:-n | create:--name) [ $((i + 1)) -eq "$COMP_CWORD" ] && state=name; i=$((i + 1)) ;;
    esac
    i=$((i + 1))
  done

  COMPREPLY=()
  case $state in
    top) mapfile -t COMPREPLY < <(compgen -W 'create migrate fetch -d --migration-dir' -- "$cur") ;;
    dir)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      ;;
    create) mapfile -t COMPREPLY < <(compgen -W '-n --name' -- "$cur") ;;
  esac
}

complete -F _trelvo trelvo
