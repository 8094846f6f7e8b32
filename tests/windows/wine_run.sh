#!/usr/bin/env bash
# Runs one Windows test program under wine64 (the command line given) and passes its exit code
# on. A Wine process that ends in failure sooner than Wine can start a program (a start takes a
# few tenths of a second even on an idle machine) never ran the case: it is named on stderr with
# its exit code and time, so such an end under load is told apart from a failing case. Nothing
# is retried.
set -u
start=$EPOCHREALTIME
"$@"
rc=$?
end=$EPOCHREALTIME
# Microseconds, from the shell's own clock (no process started for it).
us=$(( (${end%.*} - ${start%.*}) * 1000000 + (10#${end#*.} - 10#${start#*.}) ))
if (( rc != 0 && us < 200000 )); then
  printf 'wine_run: %s ended with code %d after %d.%03d s, before the program could have started\n' \
    "$1" "$rc" $((us / 1000000)) $(((us / 1000) % 1000)) >&2
fi
exit "$rc"
