#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The launch's reader of a machine's lines (read_line_within, lib/protocol.sh): thousands of lines that come
# with pauses, read with a wait shorter than the pauses, all arrive whole and in order (bash's own read with a
# time-out can take a line's newline and report its time-out, which ran two lines into one); a line that
# begins and does not end in time, an unended last line and no line at all each get their status.
#   read_line.sh LAUNCH_DIRECTORY
set -uo pipefail
# shellcheck disable=SC1091 # the launch directory is the argument
. "$1/lib/protocol.sh"
failures=0
check_failed() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

lines=5000
exec {input}< <(for ((i = 1; i <= lines; i++)); do
    printf 'ga-slave %s 4242 1 1 boot\n' "$i"
    [ $((i % 3)) -ne 0 ] || sleep 0.0003
done)
expected=1 waits=0
while :; do
    read_line_within line "$input" 0.0002 5
    status=$?
    if [ "$status" -gt 128 ]; then
        waits=$((waits + 1))
        continue
    fi
    [ "$status" -eq 0 ] || break
    if [ "$line" != "ga-slave $expected 4242 1 1 boot" ]; then
        check_failed "line $expected came as: $line"
        break
    fi
    expected=$((expected + 1))
done
exec {input}<&-
[ "$expected" -eq $((lines + 1)) ] || check_failed "$((expected - 1)) of $lines lines read, status $status"
[ "$waits" -gt 0 ] || check_failed "no wait timed out: the pauses did not test the time-out"

exec {input}< <(printf 'ga-res'; sleep 1; printf 'ult started\n')
read_line_within line "$input" 2 0.2
status=$?
if [ "$status" -ne 2 ] || [ "$line" != ga-res ]; then check_failed "a line unended in time: status $status, $line"; fi
exec {input}<&-

exec {input}< <(printf 'ga-result started')
read_line_within line "$input" 2 2
status=$?
if [ "$status" -ne 1 ] || [ "$line" != 'ga-result started' ]; then check_failed "an unended last line: $status, $line"; fi
exec {input}<&-

exec {input}< <(sleep 1)
read_line_within line "$input" 0.1 2
status=$?
if [ "$status" -le 128 ] || [ -n "$line" ]; then check_failed "no line within the wait: status $status, $line"; fi
exec {input}<&-

exec {input}< <(printf '\nga-reached 1\n')
if ! read_line_within line "$input" 2 2 || [ -n "$line" ]; then check_failed "an empty line: $line"; fi
if ! read_line_within line "$input" 2 2 || [ "$line" != 'ga-reached 1' ]; then check_failed "the next line: $line"; fi
exec {input}<&-

[ "$failures" -eq 0 ] && echo "read_line: every check passed"
exit $((failures > 0))
