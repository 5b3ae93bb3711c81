#!/bin/sh
# The stand-in desktop tools (open, osascript, screencapture) of the unit and
# end-to-end tests; see desktop_tools.h and tests/e2e/lib/desktop_tools.mjs.
# Each line of $STANDIN_DIR/rules is a rule of tab-separated fields: program,
# text the arguments contain, exit code, output, error output, once (1); "-"
# stands for an empty field so that read keeps their places. Outputs go through printf %b, so "\n" in them is a line feed.
dir="$STANDIN_DIR"
prog=${0##*/}
n=$(/usr/bin/date +%s%N)
printf '%s\0' "$prog" "$@" > "$dir/calls/$n"
all="$*"
shot() {
  for last; do :; done
  if [ -e "$dir/shot_is_dir" ]; then /usr/bin/mkdir "$last"; else [ -f "$dir/shot" ] && /usr/bin/cp "$dir/shot" "$last"; fi
}
line=0
while IFS='	' read -r p sub code out err once; do
  line=$((line + 1))
  [ "$p" = "$prog" ] || continue
  [ "$sub" = "-" ] && sub=""
  case "$all" in *"$sub"*) ;; *) continue ;; esac
  if [ "$once" = "1" ]; then
    [ -e "$dir/used.$line" ] && continue
    : > "$dir/used.$line"
  fi
  [ "$out" = "-" ] || printf '%b' "$out"
  [ "$err" = "-" ] || printf '%b' "$err" >&2
  [ "$prog" = screencapture ] && [ "$code" = 0 ] && shot "$@"
  exit "$code"
done < "$dir/rules"
[ "$prog" = screencapture ] && shot "$@"
# No process matches the System Events raise unless a rule says so.
if [ "$prog" = osascript ]; then case "$all" in *"count of appList"*) printf 'false\n' ;; esac; fi
exit 0
