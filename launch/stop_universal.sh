#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Stops one run that launch_universal.sh started:
#   ./stop_universal.sh [RUN_ID]        (default: the latest run in runs/)
# signals, over ssh on every machine of the run (GNU parallel, FANOUT at once), each process group that the
# launch recorded for its slaves, and the master's group here; a group is signalled only while it is still
# the one recorded, so processes of other runs, and processes that have since taken a recorded id, are left
# alone. Prints a line per machine and a summary; exits with 0 when every machine was reached, 1 when any
# was not, 2 on bad usage or settings.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=universal_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/universal_common.sh"

[ $# -le 1 ] || fail "usage: $program [RUN_ID]"
load_settings
if [ $# -eq 1 ]; then
    run_id=$1
    [[ $run_id =~ $run_id_pattern ]] || fail "'$(shown "$run_id")' is not a run id (such as 20261222-173000)"
else
    run_id=$(find "$runs_directory" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' 2>/dev/null |
        grep -E "$run_id_pattern" | sort | tail -n 1)
    [ -n "$run_id" ] || fail "no run is recorded in $runs_directory" 1
fi
run_directory=$runs_directory/$run_id
[ -d "$run_directory" ] || fail "no run $run_id is recorded in $runs_directory" 1
command -v parallel >/dev/null || fail "GNU parallel is not installed (Debian package parallel)" 1

# The machines that have recorded slaves, and the groups to stop on each.
stop_list=$run_directory/stop-machines.nul
: >"$stop_list"
while IFS= read -r machine; do
    [ -s "$run_directory/machines/$machine/slaves" ] && printf '%s\0' "$machine" >>"$stop_list"
done <"$run_directory/machine-list"

# shellcheck disable=SC2317 # run by parallel
stop_machine() { # machine
    local machine=$1 directory=$GA_STOP_RUN_DIRECTORY/machines/$1 status=0 groups stopped gone
    groups=$(awk '$1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $2 > 1 && $3 ~ /^[0-9]+$/ { print "slave-" $1, $2, $3 }' \
        "$directory/slaves")
    printf 'groups=%s\n%s' "$(sh_quote "$groups")" "$GA_STOP_GROUPS_SCRIPT" >"$directory/stop.sh"
    set_ssh_command
    "${ssh_command[@]}" -- "$machine" sh -s <"$directory/stop.sh" >"$directory/stop-answer" \
        2>"$directory/stop-ssh.log" || status=$?
    if [ "$status" -ne 0 ]; then
        printf '%s: not reached: %s\n' "$machine" "$(ssh_failure "$status" "$directory/stop-ssh.log")"
        return 1
    fi
    stopped=$(grep -c '^ga-stopped ' "$directory/stop-answer")
    gone=$(grep -c '^ga-gone ' "$directory/stop-answer")
    if [ "$stopped" -gt 0 ]; then
        printf '%s: stopped %s\n' "$machine" "$(counted "$stopped" slave)"
    else
        printf '%s: nothing left to stop (%s ended before)\n' "$machine" "$(counted "$gone" slave)"
    fi
}

GA_STOP_RUN_DIRECTORY=$run_directory GA_STOP_GROUPS_SCRIPT=$stop_groups_script
# shellcheck disable=SC2090 # the script is text for the machines, not words here
export GA_STOP_RUN_DIRECTORY GA_STOP_GROUPS_SCRIPT SSH_CONFIG CONNECT_TIMEOUT
export -f stop_machine sh_quote set_ssh_command ssh_failure counted
for_each_machine stop_machine "$stop_list" "$run_directory/stop-joblog" </dev/null
engine_status=$?

master_part=
if [ -s "$run_directory/master" ]; then
    master_answer=$(groups=$(awk '$2 ~ /^[0-9]+$/ && $2 > 1 && $3 ~ /^[0-9]+$/ { print "master", $2, $3 }' \
        "$run_directory/master") sh -c "$stop_groups_script")
    case $master_answer in
        'ga-stopped master') master_part=" and the master" ;;
        *) master_part=" (the master had ended)" ;;
    esac
fi

# What this stop did: every machine it reached has a fresh answer; one it did not reach has an empty one.
slaves_stopped=0 machines_stopped=0 not_reached=()
while IFS= read -r -d '' machine; do
    answer=$run_directory/machines/$machine/stop-answer
    count=$(grep -c '^ga-stopped ' "$answer" 2>/dev/null)
    if [ "${count:-0}" -gt 0 ]; then
        slaves_stopped=$((slaves_stopped + count)) machines_stopped=$((machines_stopped + 1))
    elif ! grep -q '^ga-gone ' "$answer" 2>/dev/null; then
        not_reached+=("$machine")
    fi
done <"$stop_list"

if [ "$slaves_stopped" -eq 0 ] && [ "$master_part" != " and the master" ] && [ ${#not_reached[@]} -eq 0 ]; then
    printf 'Run %s: nothing is left to stop\n' "$run_id"
    exit 0
fi
printf 'Run %s: stopped %s on %s%s' "$run_id" "$(counted "$slaves_stopped" slave)" \
    "$(counted "$machines_stopped" machine)" "$master_part"
if [ ${#not_reached[@]} -gt 0 ] || [ "$engine_status" -ne 0 ]; then
    printf '; not reached: %s\n' "${not_reached[*]:-(see above)}"
    exit 1
fi
printf '\n'
exit 0
