#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copies the slaves' logs and end records of a run that launch_universal.sh recorded in runs/ beside it:
#   ./collect_universal.sh RUN_ID [MACHINE...]
# from REMOTE_DIRECTORY/runs/RUN_ID/machines/NAME/logs/ on every machine of the run (or those named) into
# runs/RUN_ID/machines/NAME/logs/ here, over ssh (GNU parallel, FANOUT at once), earlier attempts included.
# When the machines share this directory (the default REMOTE_DIRECTORY), the logs are already there: it says
# so and copies nothing. Reads the run's record only, and holds the run's lock. Prints a line per machine;
# exits with 0, 1 when a machine could not be reached, 2 on bad usage or an unknown run.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=universal_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/universal_common.sh"
# shellcheck source-path=SCRIPTDIR source=universal_ssh.sh
. "$script_directory/universal_ssh.sh"

usage="usage: $program RUN_ID [MACHINE...]"
[ $# -ge 1 ] || fail "$usage"
recorded_run_arguments "$usage" "$@"
shift
command -v parallel >/dev/null || fail "GNU parallel is not installed (Debian package parallel)" 1

load_recorded_settings "$run_directory"
check_engine_settings "in the record of run $run_id"
check_control_directory
if [ -z "$REMOTE_DIRECTORY" ] || [ "$(cd "$REMOTE_DIRECTORY" 2>/dev/null && pwd -P)" = "$script_directory" ]; then
    printf 'Run %s: the machines share this directory (REMOTE_DIRECTORY): their logs are already in %s; %s\n' \
        "$run_id" "runs/$run_id/machines/NAME/logs" "nothing to copy"
    exit 0
fi
take_run_lock "$((MACHINE_TIMEOUT + 30))"

list=$run_directory/collect-machines.nul
: >"$list"
while IFS= read -r machine; do
    if [ $# -gt 0 ] && [[ " $* " != *" $machine "* ]]; then continue; fi
    if [ -e "$run_directory/machines/$machine/reached" ] || [ -s "$run_directory/machines/$machine/slaves" ]; then
        printf '%s\0' "$machine" >>"$list"
    else
        printf '%s: nothing to copy: the launch never reached it\n' "$machine"
    fi
done <"$run_directory/machine-list"

# One machine: its logs as a tar stream, checked, then unpacked into the record.
# shellcheck disable=SC2317 # run by parallel
collect_machine() { # machine
    local machine=$1 directory=$GA_COLLECT_RUN_DIRECTORY/machines/$1 status=0 logs files bytes
    logs=$REMOTE_DIRECTORY/runs/$GA_COLLECT_RUN_ID/machines/$machine/logs
    set_ssh_command
    "${ssh_command[@]}" -- "$machine" "cd $(sh_quote "$logs") && tar -cf - ." >"$directory/logs.tar" \
        2>"$directory/collect-ssh.log" || status=$?
    if [ "$status" -eq 255 ]; then
        printf '%s: not copied: %s\n' "$machine" "$(ssh_failure "$status" "$directory/collect-ssh.log")"
        return 1
    elif [ "$status" -ne 0 ]; then
        printf '%s: not copied: no logs of the run there (%s)\n' "$machine" \
            "$(tail -n 1 "$directory/collect-ssh.log" | tr -d '\r')"
        return 1
    fi
    mkdir -p "$directory/logs"
    # Regular files and directories only, below logs/.
    if ! tar -tvf "$directory/logs.tar" >"$directory/logs.list" 2>/dev/null ||
        grep -q -v -E '^[-d]' "$directory/logs.list" || ! tar -xf "$directory/logs.tar" -C "$directory/logs" \
        --no-same-owner --no-same-permissions 2>"$directory/collect-tar.log"; then
        printf '%s: not copied: what came back is not a plain archive of logs\n' "$machine"
        return 1
    fi
    files=$(grep -c '^-' "$directory/logs.list")
    bytes=$(awk '/^-/ { sum += $3 } END { print sum + 0 }' "$directory/logs.list")
    rm -f "$directory/logs.tar" "$directory/logs.list"
    printf '%s: copied %s, %s bytes\n' "$machine" "$(counted "$files" file)" "$bytes"
}

GA_COLLECT_RUN_DIRECTORY=$run_directory GA_COLLECT_RUN_ID=$run_id
export GA_COLLECT_RUN_DIRECTORY GA_COLLECT_RUN_ID SSH_CONFIG CONNECT_TIMEOUT REMOTE_DIRECTORY CONTROL_DIRECTORY
export -f collect_machine sh_quote sh_quote_into set_ssh_command ssh_failure counted
for_each_machine collect_machine "$list" "$run_directory/collect-joblog" "$run_directory/collect-engine.log" </dev/null
engine_status=$?
engine_said=$(engine_failure "$engine_status" "$run_directory/collect-engine.log")
[ -z "$engine_said" ] || printf 'engine: %s\n' "$engine_said"
[ "$engine_status" -eq 0 ] || exit 1
exit 0
