#!/bin/sh
# Progress lines of the build, to the terminal when there is one, else stdout.
#   say.sh TEXT
#   say.sh --first TEXT                   the opening line of a build
#   say.sh --reset FILE TEXT              zeroes the count in FILE, then says TEXT
#   say.sh --count FILE TOTAL -- CMD...   counts one compilation, says how far
#                                         the build is now and then, runs CMD
# On the terminal each line takes the place of pip's spinner (the first one
# starts below pip's own line).
say() {
  line="tvko_native build: $1"
  lead='\r\033[K'
  [ "${first:-}" = 1 ] && lead='\n'
  { printf "$lead%s\n" "$line" >/dev/tty; } 2>/dev/null || printf '%s\n' "$line"
}
case "$1" in
  --reset)
    echo 0 >"$2"
    say "$3"
    ;;
  --count)
    file=$2 total=$3
    shift 4
    # The count is best effort: whatever happens to it, the compiler runs.
    if command -v flock >/dev/null 2>&1; then
      n=$( { (flock 9; c=$(cat "$file" 2>/dev/null); case "$c" in ''|*[!0-9]*) c=0 ;; esac
              c=$((c + 1)); echo "$c" >"$file"; echo "$c") 9>"$file.lock"; } 2>/dev/null)
      step=$(( (total + 9) / 10 ))
      [ "$step" -gt 0 ] || step=1
      case "$n" in
        ''|*[!0-9]*) ;;
        *) if [ "$n" -le "$total" ] && [ $((n % step)) -eq 0 ]; then say "compiling source $n of $total"; fi ;;
      esac
    fi
    exec "$@"
    ;;
  --first)
    first=1 say "$2"
    ;;
  *)
    say "$1"
    ;;
esac
