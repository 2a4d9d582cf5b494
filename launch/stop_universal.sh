#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Stops one run that launch_universal.sh started:
#   ./stop_universal.sh [RUN_ID]               (default: the latest active run in runs/)
#   ./stop_universal.sh RUN_ID MACHINE...      the run's slaves on those machines only
#   ./stop_universal.sh RUN_ID MACHINE... --forget   closes the part of machines gone for good, contacting none
#   ./stop_universal.sh --all                  every active run, one line each
# ends what the run recorded with the run's own engine, and the master's group here. With ssh it ends, over
# ssh on every machine of the run (GNU parallel, FANOUT at once), every slave that the machine's own record
# holds, or that the record here holds, while its process is still the one recorded there, under the same
# boot id, and one of the run's, so processes of other runs, and processes that have since taken a recorded
# id, are left alone. With Slurm it cancels exactly the run's recorded jobs. Reads the run's record only, never
# launch_universal.conf, and waits for a launch of the run still under way (or for its engine, when the
# launch itself was killed). Prints a line per machine and a summary; exits with 0 when every machine was
# reached and nothing is left, 1 when any was not, or left processes, 2 on bad usage or an unknown run.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/modules.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/modules.sh"

usage="usage: $program [--all | RUN_ID [MACHINE... [--forget]]]"
# What --help prints; answer_options calls it.
# shellcheck disable=SC2317
print_help() {
    cat <<'HELP'
usage: stop_universal.sh [--all | RUN_ID [MACHINE... [--forget]]]

Stops a run that launch_universal.sh started: every slave on every machine,
with all that the slave started, and the master (SIGTERM, then SIGKILL 10 s
later). Without RUN_ID it stops the latest active run; with MACHINEs, only the
run's slaves on those machines. It acts on the run's record in runs/ and on
each machine's own record of the run, and signals nothing that the run did not
start. It runs in the experiment's src/ directory, on the computer that
launched, and is not on PATH.

Options:
  --all     stop every active run, one line each
  --forget  with RUN_ID and MACHINEs: close the part of the run on machines
            gone for good, without contacting them
  --help    print this help and exit

Exit status: 0 when every machine was reached and nothing of the run is left,
1 when any was not, or an uncontained slave left processes, 2 for bad usage or
an unknown run.
HELP
}
answer_options print_help "$usage" --all --forget -- "$@"

# The runs that may still have something running, newest first.
active_runs() {
    local runs=() run
    mapfile -t runs < <(recorded_runs)
    held_runs_of "${runs[@]/#/$runs_directory/}"
    for run in "${runs[@]}"; do
        ! run_is_active "$runs_directory/$run" "$held_runs" || printf '%s\n' "$run"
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
only=() forget=no
if [ $# -ge 1 ]; then
    if [ "${!#}" = --forget ]; then
        [ $# -ge 3 ] || fail "$usage"
        forget=yes
        set -- "${@:1:$#-1}"
    fi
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

# The settings that the launch recorded; a run recorded before they were takes the ssh engine's defaults,
# and the ssh settings of launch_universal.conf when it can be read.
if [ -s "$run_directory/settings" ] || [ ! -r "$settings_file" ]; then
    load_recorded_settings "$run_directory"
else
    default_settings
    # shellcheck disable=SC2030,SC2031 # only the ssh settings are kept
    eval "$(read_settings && declare -p SSH_CONFIG CONNECT_TIMEOUT FANOUT 2>/dev/null)"
    load_engine "in $settings_file"
fi
check_engine_tools
# A stop of the whole run closes its shared connections too: they are part of what the run left.
close=yes
[ ${#only[@]} -eq 0 ] || close=no

take_run_lock "$((MACHINE_TIMEOUT + 30))"

# A machine gone for good: its part of the record is closed, and nothing there is asked or ended.
if [ "$forget" = yes ]; then
    for machine in "${only[@]}"; do
        record_directories "$run_directory/machines/$machine"
        record_mark "$run_directory/machines/$machine/forgotten"
        printf '%s: forgotten: its part of run %s is closed; whatever may still run there was not stopped\n' \
            "$machine" "$run_id"
    done
    printf 'Run %s: forgot %s\n' "$run_id" "$(counted "${#only[@]}" machine)"
    exit 0
fi

# The machines that may hold slaves of the run: those that the launch reached, or that reported slaves, or
# Slurm jobs; only there can anything run.
stop_list=$run_directory/stop-machines.nul
stopping=()
while IFS= read -r machine; do
    if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $machine "* ]]; then continue; fi
    directory=$run_directory/machines/$machine
    [ ! -e "$directory/forgotten" ] || continue
    if machine_may_hold_slaves "$run_directory" "$machine" || [ -s "$directory/jobs" ]; then
        stopping+=("$machine")
        # Only what this stop hears counts.
        record_mark "$directory/stop-answer"
    fi
done <"$run_directory/machine-list"
record_list "$stop_list" '\0' "${stopping[@]}"

engine_stop_machines "$stop_list" "$close"

master_part=
if [ ${#only[@]} -eq 0 ] && [ -s "$run_directory/master" ]; then
    read_stop_answer <(stop_recorded_master "$run_directory")
    if [ "$stop_stopped" -gt 0 ]; then master_part=" and the master"; else master_part=" (the master had ended)"; fi
fi

# What this stop did: every machine it reached has a fresh answer, and its part of the run is ended; one it did
# not reach has none.
slaves_stopped=0 machines_stopped=0 not_reached=() left_on=()
for machine in "${stopping[@]}"; do
    read_stop_answer "$run_directory/machines/$machine/stop-answer"
    if [ -z "$stop_done" ]; then
        not_reached+=("$machine")
        continue
    fi
    if [ "$stop_left" -gt 0 ]; then
        left_on+=("$machine")
    else
        record_mark "$run_directory/machines/$machine/stopped"
    fi
    if [ "$stop_stopped" -gt 0 ]; then
        slaves_stopped=$((slaves_stopped + stop_stopped)) machines_stopped=$((machines_stopped + 1))
    fi
done
if [ ${#only[@]} -eq 0 ] && [ ${#not_reached[@]} -eq 0 ] && [ ${#left_on[@]} -eq 0 ] && [ -z "$engine_said" ]; then
    record_mark "$run_directory/stopped"
    engine_stop_finished
fi

if [ "$slaves_stopped" -eq 0 ] && [ "$master_part" != " and the master" ] && [ ${#not_reached[@]} -eq 0 ] &&
    [ ${#left_on[@]} -eq 0 ] && [ -z "$engine_said" ]; then
    printf 'Run %s: nothing is left to stop\n' "$run_id"
    exit 0
fi
printf 'Run %s: stopped %s on %s%s' "$run_id" "$(counted "$slaves_stopped" slave)" \
    "$(counted "$machines_stopped" machine)" "$master_part"
status=0
if [ ${#left_on[@]} -gt 0 ]; then
    printf '; uncontained processes left on: %s' "${left_on[*]}"
    status=1
fi
if [ ${#not_reached[@]} -gt 0 ] || [ -n "$engine_said" ]; then
    printf '; not reached: %s' "${not_reached[*]:-(see above)}"
    status=1
fi
printf '\n'
exit "$status"
