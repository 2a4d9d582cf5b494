#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts again what a run that launch_universal.sh recorded in runs/ did not get:
#   ./retry_universal.sh [--ended] RUN_ID [MACHINE...]
# starts the run's slaves, with the same GA_* values and run id, on every machine of the run (or those named)
# that did not get them: each machine starts, once, every slave that its own record does not hold; with
# --ended, also the slaves whose latest attempt exited with a status other than 0, was killed by a signal, or
# is lost (not those that were stopped or reached their time limit), on every machine. It starts the master
# again when the launch had stopped it. Reads the run's record only, and holds the run's lock. Prints a line
# per machine and a summary; exits with 0 when every machine it tried got its slaves, 1 when any did not, 2
# on bad usage or an unknown run.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/modules.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/modules.sh"

usage="usage: $program [--ended] RUN_ID [MACHINE...]"
# What --help prints; answer_options calls it.
# shellcheck disable=SC2317
print_help() {
    cat <<'HELP'
usage: retry_universal.sh [--ended] RUN_ID [MACHINE...]

Starts again what a run did not get: its slaves, with the same GA_* values and
run id, on every machine of the run (or those named) that did not get them
(each machine starts, once, every slave that its own record does not hold),
and its master when the launch had stopped it. The record keeps every attempt.
It runs in the experiment's src/ directory, on the computer that launched, and
is not on PATH.

Options:
  --ended   also start again, on every machine, the slaves that exited with a
            status other than 0, were killed by a signal, or are lost
  --help    print this help and exit

Exit status: 0 when every machine that it tried got its slaves, 1 when any did
not, 2 for bad usage or an unknown run.
HELP
}
answer_options print_help "$usage" --ended -- "$@"
ended=no
if [ "${1:-}" = --ended ]; then
    ended=yes
    shift
fi
[ $# -ge 1 ] || fail "$usage"
recorded_run_arguments "$usage" "$@"
shift
[ ! -e "$run_directory/plan-only" ] || fail "run $run_id only printed its plan: there is nothing to retry"

# The run as the launch recorded it.
mapfile -d '' -t recorded <"$run_directory/arguments"
master_host=${recorded[0]} delay=${recorded[1]} minutes=${recorded[2]} slaves=${recorded[3]}
mapfile -t machines <"$run_directory/machine-list"
load_recorded_settings "$run_directory"
if [ -z "$SLAVE_COMMAND" ]; then
    # A run recorded before its commands were: they are taken from the settings as they are now.
    eval "$(read_settings && declare -p SLAVE_COMMAND MASTER_COMMAND 2>/dev/null)"
    [ -n "$SLAVE_COMMAND" ] || fail "run $run_id has no recorded SLAVE_COMMAND, and $settings_file sets none"
fi
check_engine_tools
take_run_lock "$((MACHINE_TIMEOUT + 30))"

# The machines to try, and with which of their slaves; a machine that a stop forgot is not tried.
tried=() for_all=() for_failed=()
for machine in "${machines[@]}"; do
    if [ $# -gt 0 ] && [[ " $* " != *" $machine "* ]]; then continue; fi
    if [ -e "$run_directory/machines/$machine/forgotten" ]; then
        printf '%s: not retried: a stop forgot it\n' "$machine"
        continue
    fi
    machine_result "$run_directory" "$machine"
    if [ "$ended" = yes ]; then
        for_failed+=("$machine")
        tried+=("$machine")
    elif [ "$result" != started ] || [ -e "$run_directory/machines/$machine/unsettled" ]; then
        for_all+=("$machine")
        tried+=("$machine")
    fi
done
record_list "$run_directory/retry-all.nul" '\0' "${for_all[@]}"
record_list "$run_directory/retry-failed.nul" '\0' "${for_failed[@]}"
if [ ${#tried[@]} -eq 0 ]; then
    printf 'Run %s: every machine tried got its slaves: nothing to retry%s\n' "$run_id" \
        "$([ "$ended" = yes ] || echo ' (--ended also restarts the slaves that failed)')"
    exit 0
fi

obsolete=("$run_directory/stopped" "$run_directory/ended")
for machine in "${tried[@]}"; do
    directory=$run_directory/machines/$machine
    record_directories "$directory"
    # What the earlier attempt ended with stays in the record.
    if [ -e "$directory/result" ]; then
        machine_result "$run_directory" "$machine"
        record_line "$directory/earlier-results" "$EPOCHSECONDS $result"
    fi
    obsolete+=("$directory/result" "$directory/stopped" "$directory/unsettled")
done
# The run may have something running again: no earlier stop counts for it, nor a status that found it ended.
rm -f "${obsolete[@]}"

# shellcheck disable=SC2034 # read by the engine, by name
GA_MASTER_HOST=$master_host GA_SLAVES=$slaves GA_DELAY=$delay GA_SLAVE_MINUTES=$minutes GA_RUN_ID=$run_id
# shellcheck disable=SC2034 # read by the engine
PLAN_ONLY=no
retry_engine_said=''
for kind in all failed; do
    list=$run_directory/retry-$kind.nul
    [ -s "$list" ] || continue
    engine_start_machines "$list" "$kind" retry-
    [ -z "$engine_said" ] || retry_engine_said=$engine_said
done

record_missing_verdicts "$retry_engine_said" "${tried[@]}"
# A status that looked meanwhile may have found the run ended: the retry has only now given its last word.
[ ! -e "$run_directory/ended" ] || rm -f "$run_directory/ended"
failed=() started=0
for machine in "${tried[@]}"; do
    machine_result "$run_directory" "$machine"
    if [ "$result" = started ]; then started=$((started + 1)); else failed+=("$machine"); fi
done
slave_count=$(recorded_start_count "$run_directory")

master_part=
if [ -e "$run_directory/master-stopped" ] && [ -n "$MASTER_COMMAND" ] && [ "$started" -gt 0 ]; then
    start_master
    rm -f "$run_directory/master-stopped"
    if master_ended_at_once; then
        master_part="; the master, started again, ended at once (status $master_status)"
        failed+=(master)
    else
        master_part=" and started the master again"
    fi
fi
printf 'Run %s: retried %s, %s of them got their slaves (%s recorded in all)%s' "$run_id" \
    "$(counted "${#tried[@]}" machine)" "$started" "$(counted "$slave_count" slave)" "$master_part"
if [ ${#failed[@]} -gt 0 ]; then
    printf '; not started on: %s\n' "${failed[*]}"
    exit 1
fi
printf '\n'
exit 0
