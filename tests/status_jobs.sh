#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The ssh engine's status poll asks at most FANOUT machines at once and keeps every machine's answer and
# failure, also of the machines whose jobs ended while the poll was starting others (bash's wait -n never
# reports those): an ssh in PATH stands in for 40 machines, which answer at once, but for one that answers
# after a moment, one that refuses the connection, two whose connection is closed before a login the first
# time or twice (tried again 0.5 s and 1 s later), one whose connection is always closed so, and one that says
# nothing (given up after CONNECT_TIMEOUT).
# usage: status_jobs.sh LAUNCH_DIRECTORY
set -uo pipefail
launch=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check_failed() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

mkdir "$work/bin" "$work/answers"
cat >"$work/bin/ssh" <<'SSH'
#!/bin/sh
# ssh [OPTION...] -- MACHINE COMMAND, with the machine's script on its input.
while [ "$1" != -- ]; do shift; done
cat >/dev/null
tries=$(cat "$ANSWERS/$2.tried" 2>/dev/null || echo 0)
echo $((tries + 1)) >"$ANSWERS/$2.tried"
date +%s%N >>"$ANSWERS/$2.times"
case $2 in
    slow*) sleep 0.3 ;;
    refusing) echo "ssh: connect to host refusing port 22: Connection refused" >&2; exit 255 ;;
    closed-*)
        case $2:$tries in
            closed-once:0 | closed-twice:[01] | closed-always:*)
                echo "kex_exchange_identification: Connection closed by remote host" >&2
                exit 255 ;;
        esac ;;
    mute) sleep 30 ;;
esac
echo ga-answering
echo "ga-slave 1 4242 77 1 -"
echo "ga-state 1 running - 5"
echo ga-done
SSH
chmod +x "$work/bin/ssh"
PATH=$work/bin:$PATH

mapfile -t machines < <(seq -f 'm%02g' 1 34)
machines+=(slow1 refusing closed-once closed-twice closed-always mute)
run=$work/runs/20261224-120000
for machine in "${machines[@]}"; do
    mkdir -p "$run/machines/$machine"
    echo started >"$run/machines/$machine/result"
    echo "1 4242 77" >"$run/machines/$machine/slaves"
done
printf '%s\n' "${machines[@]}" >"$run/machine-list"

# shellcheck source=launch/lib/modules.sh
. "$launch/lib/modules.sh"
# shellcheck source=launch/lib/engine_ssh.sh
. "$launch/lib/engine_ssh.sh"
# shellcheck disable=SC2034 # the engine's settings
SSH_CONFIG='' CONTROL_DIRECTORY='' CONNECT_TIMEOUT=2 MACHINE_TIMEOUT=20 FANOUT=4 REMOTE_DIRECTORY=$work/remote
export ANSWERS=$work/answers
output=$( (engine_ask_machines "$run" "$work/answers") 2>&1)
status=$?
[ "$status" -eq 0 ] || check_failed "the poll ended with status $status: $output"
for machine in "${machines[@]}"; do
    failure=$(cat "$work/answers/$machine.failure" 2>/dev/null)
    tries=$(cat "$work/answers/$machine.tries" 2>/dev/null || echo 1)
    case $machine in
        refusing) [ "$failure" = "connection refused (no SSH server)" ] || check_failed "$machine: failure '$failure'" ;;
        mute) [ "$failure" = "no answer within CONNECT_TIMEOUT (2 s)" ] || check_failed "$machine: failure '$failure'" ;;
        closed-always)
            if [ "$failure" != "ssh: kex_exchange_identification: Connection closed by remote host" ] || [ "$tries" != 3 ]
            then
                check_failed "$machine: failure '$failure' after $tries tries"
            fi ;;
        *)
            grep -qx ga-done "$work/answers/$machine.answer" 2>/dev/null || check_failed "$machine: no answer"
            [ -z "$failure" ] || check_failed "$machine: $failure"
            expected=1
            case $machine in closed-once) expected=2 ;; closed-twice) expected=3 ;; esac
            [ "$tries" = "$expected" ] || check_failed "$machine: $tries tries, not $expected" ;;
    esac
done
# A try comes 0.5 s after the first failure, the next 1 s after the second.
mapfile -t times <"$work/answers/closed-always.times"
gaps="$(((times[1] - times[0]) / 1000000)) $(((times[2] - times[1]) / 1000000))"
read -r first second <<<"$gaps"
if [ "$first" -lt 500 ] || [ "$first" -ge 5000 ] || [ "$second" -lt 1000 ] || [ "$second" -ge 6000 ]; then
    check_failed "the tries of closed-always came $gaps ms apart"
fi
[ "$failures" -eq 0 ] && echo "status_jobs: all passed"
exit "$((failures > 0))"
