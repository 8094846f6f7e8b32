#!/usr/bin/env bash
# Runs one Windows test program under wine64 (the command line given) and passes its exit code
# on. Now and then, under ctest, a Wine process ends with a failure code after a few
# milliseconds, having printed nothing: sooner than Wine can start any program (a start takes a
# few tenths of a second even on an idle machine), so the case never ran. Such an end is named on
# stderr with its exit code and time and the command is run once more; a second such end is the
# result. A program that started and failed is never run again.
set -u
quick_us=200000
for attempt in 1 2; do
  start=$EPOCHREALTIME
  "$@"
  rc=$?
  end=$EPOCHREALTIME
  # Microseconds, from the shell's own clock (no process started for it).
  us=$(( (${end%.*} - ${start%.*}) * 1000000 + (10#${end#*.} - 10#${start#*.}) ))
  (( rc == 0 || us >= quick_us )) && exit "$rc"
  printf 'wine_run: %s ended with code %d after %d.%03d s, before the program could have started%s\n' \
    "$1" "$rc" $((us / 1000000)) $(((us / 1000) % 1000)) "$([[ $attempt == 1 ]] && echo '; running it again')" >&2
done
exit "$rc"
