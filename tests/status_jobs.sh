#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The ssh engine's status poll asks at most FANOUT machines at once and keeps every machine's answer and
# failure, also of the machines whose jobs ended while the poll was starting others (bash's wait -n never
# reports those): an ssh in PATH stands in for 40 machines, which answer at once, but for one that answers
# after a moment and one that refuses the connection.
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
case $2 in
    slow*) sleep 0.3 ;;
    refusing) echo "ssh: connect to host refusing port 22: Connection refused" >&2; exit 255 ;;
esac
echo "ga-state 1 running - 5"
echo ga-done
SSH
chmod +x "$work/bin/ssh"
PATH=$work/bin:$PATH

mapfile -t machines < <(seq -f 'm%02g' 1 38)
machines+=(slow1 refusing)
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
SSH_CONFIG='' CONTROL_DIRECTORY='' CONNECT_TIMEOUT=5 MACHINE_TIMEOUT=20 FANOUT=4 REMOTE_DIRECTORY=$work/remote
output=$( (engine_ask_machines "$run" "$work/answers") 2>&1)
status=$?
[ "$status" -eq 0 ] || check_failed "the poll ended with status $status: $output"
for machine in "${machines[@]}"; do
    if [ "$machine" = refusing ]; then
        failure=$(cat "$work/answers/$machine.failure" 2>/dev/null)
        [ "$failure" = "connection refused (no SSH server)" ] || check_failed "$machine: failure '$failure'"
    else
        grep -qx ga-done "$work/answers/$machine.answer" 2>/dev/null || check_failed "$machine: no answer"
        [ ! -e "$work/answers/$machine.failure" ] || check_failed "$machine: $(cat "$work/answers/$machine.failure")"
    fi
done
[ "$failures" -eq 0 ] && echo "status_jobs: all passed"
exit "$((failures > 0))"
