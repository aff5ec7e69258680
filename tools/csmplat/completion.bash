# bash completion for csmplat: commands, each command's options, built-in
# board names after --board, files and directories where a path is expected.
_csmplat() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "run check inspect diff capture port boards --help --version" -- "$cur"))
    return
  fi
  case $prev in
    --board)
      # The names come from the csmplat being completed, so a build tree's works too.
      COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" boards 2>/dev/null | sed 's/[ :].*//')" -- "$cur")
                 $(compgen -f -- "$cur"))
      compopt -o filenames 2>/dev/null
      return ;;
    --calls|--memory-image|--graph|--cpuinfo|--dev-mem|--kernel-log|--output)
      COMPREPLY=($(compgen -f -- "$cur"))
      compopt -o filenames 2>/dev/null
      return ;;
    --sysfs)
      COMPREPLY=($(compgen -d -- "$cur"))
      compopt -o filenames 2>/dev/null
      return ;;
    --base|--name|--port)
      COMPREPLY=()
      return ;;
  esac
  local options
  case $command in
    run) options="--board --calls --json --quiet --memory-image --trace --graph" ;;
    check) options="--board --json --quiet" ;;
    inspect) options="--base --json --quiet" ;;
    diff) options="--json --quiet" ;;
    capture) options="--sysfs --cpuinfo --dev-mem --kernel-log --port --output" ;;
    port) options="--board --name --output" ;;
    boards) options="" ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
  elif [[ $command == inspect ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
  elif [[ $command == diff ]]; then
    COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" boards 2>/dev/null | sed 's/[ :].*//')" -- "$cur")
               $(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
  fi
}
complete -F _csmplat csmplat
