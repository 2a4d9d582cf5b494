#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Stops one run that launch_universal.sh started:
#   ./stop_universal.sh [RUN_ID]               (default: the latest active run in runs/)
#   ./stop_universal.sh RUN_ID MACHINE...      the run's slaves on those machines only
#   ./stop_universal.sh --all                  every active run, one line each
# signals, over ssh on every machine of the run (GNU parallel, FANOUT at once), each process group that the
# run recorded for its slaves, here and on the machine itself, and the master's group here; a group is
# signalled only while it is still the one recorded, so processes of other runs, and processes that have since
# taken a recorded id, are left alone. Reads the run's record only, never launch_universal.conf, and waits
# for a launch of the run still under way. Prints a line per machine and a summary; exits with 0 when every
# machine was reached, 1 when any was not, 2 on bad usage or an unknown run.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=universal_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/universal_common.sh"
# shellcheck source-path=SCRIPTDIR source=universal_ssh.sh
. "$script_directory/universal_ssh.sh"

usage="usage: $program [--all | RUN_ID [MACHINE...]]"
command -v parallel >/dev/null || fail "GNU parallel is not installed (Debian package parallel)" 1
command -v flock >/dev/null || fail "flock is not installed (Debian package util-linux)" 1

# The runs that may still have something running, newest first.
active_runs() {
    local run
    for run in $(find "$runs_directory" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' 2>/dev/null |
        grep -E "$run_id_pattern" | sort -r); do
        run_is_active "$runs_directory/$run" && printf '%s\n' "$run"
    done
}

if [ "${1:-}" = --all ]; then
    [ $# -eq 1 ] || fail "$usage"
    mapfile -t active < <(active_runs)
    if [ ${#active[@]} -eq 0 ]; then
        printf 'No run is active in %s: nothing to stop\n' "$runs_directory"
        exit 0
    fi
    worst=0
    for run in "${active[@]}"; do
        said=$("$0" "$run")
        status=$?
        [ "$status" -le "$worst" ] || worst=$status
        printf '%s\n' "${said##*$'\n'}"
    done
    exit "$worst"
fi
only=()
if [ $# -ge 1 ]; then
    recorded_run_arguments "$usage" "$@"
    shift
    only=("$@")
else
    mapfile -t active < <(active_runs)
    if [ ${#active[@]} -eq 0 ]; then
        printf 'No run is active in %s: nothing to stop\n' "$runs_directory"
        exit 0
    fi
    run_id=${active[0]}
    if [ ${#active[@]} -gt 1 ]; then
        printf 'Also active: %s (stop_universal.sh RUN_ID stops one)\n' "${active[*]:1}"
    fi
fi
run_directory=$runs_directory/$run_id

# The settings that the launch recorded; a run recorded before they were takes the engine's defaults, and
# the ssh settings of launch_universal.conf when it can be read.
load_recorded_settings "$run_directory"
if [ ! -s "$run_directory/settings" ] && [ -r "$settings_file" ]; then
    # shellcheck disable=SC2030,SC2031 # only the ssh settings are kept
    eval "$(read_settings && declare -p SSH_CONFIG CONNECT_TIMEOUT FANOUT 2>/dev/null)"
fi
check_engine_settings "in the record of run $run_id"
check_control_directory
# A stop of the whole run closes its shared connections too: they are part of what the run left.
close=yes
[ ${#only[@]} -eq 0 ] || close=no

take_run_lock "$((MACHINE_TIMEOUT + 30))"

# The machines whose shell the launch reached, or that reported slaves: only there can anything run.
stop_list=$run_directory/stop-machines.nul
: >"$stop_list"
while IFS= read -r machine; do
    if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $machine "* ]]; then continue; fi
    if [ -e "$run_directory/machines/$machine/reached" ] || [ -s "$run_directory/machines/$machine/slaves" ]; then
        printf '%s\0' "$machine" >>"$stop_list"
        # Only what this stop hears counts.
        : >"$run_directory/machines/$machine/stop-answer"
    fi
done <"$run_directory/machine-list"

# shellcheck disable=SC2317 # run by parallel
stop_machine() { # machine
    local machine=$1 directory=$GA_STOP_RUN_DIRECTORY/machines/$1 status=0 groups logs=''
    groups=$(awk '$1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $2 > 1 && $3 ~ /^[0-9]+$/ { print $1, $2, $3 }' \
        "$directory/slaves")
    [ -z "$REMOTE_DIRECTORY" ] || logs=$REMOTE_DIRECTORY/runs/$GA_STOP_RUN_ID/machines/$machine/logs
    printf 'groups=%s\nlogs=%s\n%s' "$(sh_quote "$groups")" "$(sh_quote "$logs")" "$GA_STOP_GROUPS_SCRIPT" \
        >"$directory/stop.sh"
    set_ssh_command
    "${ssh_command[@]}" -- "$machine" sh -s <"$directory/stop.sh" >"$directory/stop-answer" \
        2>"$directory/stop-ssh.log" || status=$?
    if [ "$status" -ne 0 ]; then
        printf '%s: not reached: %s\n' "$machine" "$(ssh_failure "$status" "$directory/stop-ssh.log")"
        return 1
    fi
    [ "$GA_STOP_CLOSE" = no ] || close_connection "$machine"
    local answer stopped=0 gone=0 cancelled='' done=''
    while IFS= read -r answer; do
        case $answer in
            'ga-stopped '*) stopped=$((stopped + 1)) ;;
            'ga-gone '*) gone=$((gone + 1)) ;;
            ga-cancelled) cancelled=", after ending the launch that was still starting slaves there" ;;
            ga-done) done=yes ;;
        esac
    done <"$directory/stop-answer"
    if [ -z "$done" ]; then
        printf '%s: not reached: its shell ended before the stop was done\n' "$machine"
        return 1
    fi
    if [ "$stopped" -gt 0 ]; then
        printf '%s: stopped %s%s\n' "$machine" "$(counted "$stopped" slave)" "$cancelled"
    else
        printf '%s: nothing left to stop (%s ended before)%s\n' "$machine" "$(counted "$gone" slave)" "$cancelled"
    fi
}

GA_STOP_RUN_DIRECTORY=$run_directory GA_STOP_RUN_ID=$run_id GA_STOP_GROUPS_SCRIPT=$stop_groups_script
GA_STOP_CLOSE=$close
# shellcheck disable=SC2090 # the script is text for the machines, not words here
export GA_STOP_RUN_DIRECTORY GA_STOP_RUN_ID GA_STOP_GROUPS_SCRIPT GA_STOP_CLOSE SSH_CONFIG CONNECT_TIMEOUT
export REMOTE_DIRECTORY CONTROL_DIRECTORY
export -f stop_machine sh_quote sh_quote_into set_ssh_command ssh_failure counted close_connection
for_each_machine stop_machine "$stop_list" "$run_directory/stop-joblog" "$run_directory/stop-engine.log" </dev/null
engine_status=$?
engine_said=$(engine_failure "$engine_status" "$run_directory/stop-engine.log")
[ -z "$engine_said" ] || printf 'engine: %s\n' "$engine_said"

master_part=
if [ ${#only[@]} -eq 0 ] && [ -s "$run_directory/master" ]; then
    case $(stop_recorded_master "$run_directory") in
        *'ga-stopped 0'*) master_part=" and the master" ;;
        *) master_part=" (the master had ended)" ;;
    esac
fi

# What this stop did: every machine it reached has a fresh answer; one it did not reach has none.
slaves_stopped=0 machines_stopped=0 not_reached=()
while IFS= read -r -d '' machine; do
    count=0 done=''
    while IFS= read -r answer; do
        case $answer in
            'ga-stopped '*) count=$((count + 1)) ;;
            ga-done) done=yes ;;
        esac
    done <"$run_directory/machines/$machine/stop-answer"
    if [ "$count" -gt 0 ]; then
        slaves_stopped=$((slaves_stopped + count)) machines_stopped=$((machines_stopped + 1))
    elif [ -z "$done" ]; then
        not_reached+=("$machine")
    fi
done <"$stop_list"
if [ ${#only[@]} -eq 0 ] && [ ${#not_reached[@]} -eq 0 ] && [ -z "$engine_said" ]; then
    : >"$run_directory/stopped"
    # Every connection was closed; a socket left by one that died with its process goes too.
    if [ -n "$CONTROL_DIRECTORY" ]; then
        find "$CONTROL_DIRECTORY" -mindepth 1 -maxdepth 1 -type s -delete 2>/dev/null
        rmdir "$CONTROL_DIRECTORY" 2>/dev/null
    fi
fi

if [ "$slaves_stopped" -eq 0 ] && [ "$master_part" != " and the master" ] && [ ${#not_reached[@]} -eq 0 ] &&
    [ -z "$engine_said" ]; then
    printf 'Run %s: nothing is left to stop\n' "$run_id"
    exit 0
fi
printf 'Run %s: stopped %s on %s%s' "$run_id" "$(counted "$slaves_stopped" slave)" \
    "$(counted "$machines_stopped" machine)" "$master_part"
if [ ${#not_reached[@]} -gt 0 ] || [ -n "$engine_said" ]; then
    printf '; not reached: %s\n' "${not_reached[*]:-(see above)}"
    exit 1
fi
printf '\n'
exit 0
