#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts one run of the experiment, as ga-launcher calls it from this directory:
#   ./launch_universal.sh HOST DELAY MINUTES SLAVES [MACHINE...]
# starts MASTER_COMMAND here, detached, then SLAVES slaves on every MACHINE over ssh (GNU parallel, FANOUT
# machines at once). HOST is the address at which the slaves reach the master; slave i of a machine starts
# (i - 1) x DELAY seconds after its machine was reached; MINUTES is every slave's time limit (0: none).
# Settings: launch_universal.conf beside this script. Record: runs/RUN_ID/ beside it. Stop the run again with
# stop_universal.sh. Prints a line per machine and a summary; exits with 0 when every machine got its slaves,
# 1 when any did not, 2 on bad usage or settings (nothing is started then).
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/modules.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/modules.sh"

# Opens the run in the run monitor, detached, when a display is there, MONITOR=yes and the monitor is found;
# else nothing, and silently. The monitor finds the run's machine list in its record (machines-file); it works
# in the launcher's working directory, when the launcher ran this script.
open_monitor() {
    local monitor=${MONITOR_COMMAND:-ga-runs}
    [ "$MONITOR" = yes ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || return 0
    monitor=$(command -v -- "$monitor") || return 0
    (
        cd "${GA_LAUNCHER_DIRECTORY:-$script_directory}" 2>/dev/null || cd "$script_directory" || exit
        # Without the run's lock, which would keep every later stop or retry of the run waiting.
        exec setsid "$monitor" --runs "$runs_directory" "$run_id" </dev/null >"$run_directory/monitor.log" 2>&1 9>&-
    ) &
}

usage() { # problem
    printf '%s: %s\nusage: %s HOST DELAY MINUTES SLAVES [MACHINE...]\n' "$program" "$1" "$program" >&2
    exit 2
}

# What --help prints.
print_help() {
    cat <<'HELP'
usage: launch_universal.sh HOST DELAY MINUTES SLAVES [MACHINE...]

Starts a run of the experiment: its master here (MASTER_COMMAND), then SLAVES
slaves (SLAVE_COMMAND) on every MACHINE, over ssh or as Slurm jobs (ENGINE),
with the settings of launch_universal.conf beside it, and records the run in
runs/RUN_ID/ there. It prints a line per machine and a summary with the run's
id, and returns once every machine has answered; the run goes on until it ends
or is stopped (stop_universal.sh). ga-launcher's Start runs it. It runs in the
experiment's src/ directory, and is not on PATH.

Arguments:
  HOST      the address at which the slaves reach the master
  DELAY     seconds between the starts of successive slaves on one machine
  MINUTES   each slave's time limit, in minutes (0: none)
  SLAVES    the number of slaves on every machine, at least 1
  MACHINE   a machine to start slaves on (none: the master alone)
  --help    print this help and exit (only as the one argument)

Exit status: 0 when every machine got its slaves, 1 when any did not or the
master ended at once, 2 for bad usage or settings (nothing is started).
HELP
}
if [ "$*" = --help ] && [ $# -eq 1 ]; then
    print_help
    exit 0
fi
case ${1:-} in
    --help) usage "--help is taken only as the one argument" ;;
    --*) usage "unknown option $(shown "$1")" ;;
esac
[ $# -ge 4 ] || usage "expected at least 4 arguments, got $#"
master_host=$1 delay=$2 minutes=$3 slaves=$4
shift 4
[ -n "$master_host" ] || usage "HOST, the address at which the slaves reach the master, is empty"
is_count "$delay" || usage "DELAY must be a whole number of seconds, not $(quoted "$delay")"
is_count "$minutes" || usage "MINUTES must be a whole number of minutes, not $(quoted "$minutes")"
if ! is_count "$slaves" || [ "$((10#$slaves))" -lt 1 ]; then
    usage "SLAVES must be a whole number, at least 1, not $(quoted "$slaves")"
fi
delay=$((10#$delay)) minutes=$((10#$minutes)) slaves=$((10#$slaves))
load_settings
check_engine_tools

make_run_directory
take_run_lock 0
engine_prepare_launch
record_file "$run_directory/arguments" '%s\0' "$master_host" "$delay" "$minutes" "$slaves" "$@"
# What a stop, a status or a retry needs of the settings, so that they never read launch_universal.conf.
# A retry starts the same commands again.
record_settings_into
record_file "$run_directory/settings" '%s\0' "${settings_record[@]}"
[ "$PLAN_ONLY" = no ] || record_mark "$run_directory/plan-only"
# The machine list that the run's machines were ticked from, which the run monitor groups them by.
if machines_file=$(machine_list_file); then
    record_file "$run_directory/machines-file" '%s\n' "$machines_file"
fi

# A name that is no destination never reaches the engine; a name ticked twice gets its slaves once.
machines=() refused=()
declare -A listed=()
for machine in "$@"; do
    if ! engine_takes_name "$machine"; then
        refused+=("$machine")
        # shellcheck disable=SC2154 # set by the engine
        printf '%s: not started: %s\n' "$(shown "$machine")" "$name_problem"
    elif [ -z "${listed[$machine]:-}" ]; then
        listed[$machine]=1
        machines+=("$machine")
    fi
done
record_list "$run_directory/refused" '\n' "${refused[@]}"
record_list "$run_directory/machine-list" '\n' "${machines[@]}"
record_list "$run_directory/machine-list.nul" '\0' "${machines[@]}"

master_pid=
if [ -n "$MASTER_COMMAND" ]; then
    if [ "$PLAN_ONLY" = yes ]; then
        printf 'plan: here, in %s: %s\n' "$script_directory" "$MASTER_COMMAND"
    else
        start_master
        # A master that cannot run (a missing command, a port in use) ends at once: then no slave starts, and no
        # machine is contacted.
        if master_ended_at_once; then
            for machine in "${machines[@]}"; do
                record_directories "$run_directory/machines/$machine"
                record_small_file "$run_directory/machines/$machine/result" 'not contacted\n'
            done
            printf 'Run %s: the master ended at once (status %s): no slave was started\n' "$run_id" "$master_status"
            exit 1
        fi
    fi
fi

# Whether the launcher ran this script (through the shell of system(3)): then a Ctrl+C reached it too.
# shellcheck disable=SC2317 # run by interrupted, below
run_by_launcher() {
    process_stat "$PPID" && [ "$(process_name "$process_parent")" = ga-launcher ]
}

# Ctrl+C or a TERM during the launch: every machine's line says what is known of it, and the record holds
# every slave that any machine reported, for stop_universal.sh. After a Ctrl+C that the launcher got too, the
# launcher prints its status line as soon as this script has ended: the report then follows that line.
# shellcheck disable=SC2317 # run by the traps below
interrupted() { # exit-status
    trap '' INT TERM
    local machine recorded report=''
    for machine in "${machines[@]}"; do
        [ ! -s "$run_directory/machines/$machine/result" ] || continue
        recorded_slaves_into recorded "$run_directory" "$machine"
        report+="$machine: interrupted: $(counted "${#recorded[@]}" slave) started there and recorded"$'\n'
    done
    report+="Run $run_id: interrupted; stop_universal.sh $run_id ends what it started"$'\n'
    if [ "$1" -eq 130 ] && run_by_launcher; then
        (
            trap '' INT TERM
            while kill -0 "$PPID" 2>/dev/null; do sleep 0.05; done
            sleep 0.3
            printf '%s' "$report"
        ) &
    else
        printf '%s' "$report"
    fi
    exit "$1"
}
trap 'interrupted 130' INT
trap 'interrupted 143' TERM

# shellcheck disable=SC2034 # read by the engine, by name
GA_MASTER_HOST=$master_host GA_SLAVES=$slaves GA_DELAY=$delay GA_SLAVE_MINUTES=$minutes GA_RUN_ID=$run_id
engine_start_machines "$run_directory/machine-list.nul" all ''

# A job that the engine had to end, or never ran, printed nothing: say so for its machine.
# shellcheck disable=SC2154 # set by the engine
record_missing_verdicts "$engine_said" "${machines[@]}"
# A status that looked meanwhile may have found the run ended: the launch has only now given its last word.
[ ! -e "$run_directory/ended" ] || rm -f "$run_directory/ended"
# The slaves of the machines that failed run on, recorded, as do those that a machine whose launch ended before
# its report may hold.
failed=() started=0 slave_count=0 stray=0 unsettled=''
for machine in "${machines[@]}"; do
    machine_result "$run_directory" "$machine"
    recorded_slaves_into recorded "$run_directory" "$machine"
    case $result in
        started) started=$((started + 1)) slave_count=$((slave_count + ${#recorded[@]})) ;;
        planned) started=$((started + 1)) slave_count=$((slave_count + slaves)) ;;
        *)
            failed+=("$machine") stray=$((stray + ${#recorded[@]}))
            [ ! -e "$run_directory/machines/$machine/unsettled" ] || unsettled=yes ;;
    esac
done
for machine in "${refused[@]}"; do failed+=("$(shown "$machine")"); done

if [ "$PLAN_ONLY" = yes ]; then
    verb="plan only, nothing was started: would start"
else
    verb=started
    open_monitor
fi
if [ $# -eq 0 ]; then
    if [ -n "$MASTER_COMMAND" ]; then
        printf 'Run %s: no machine ticked: %s the master alone\n' "$run_id" "$verb"
    else
        printf 'Run %s: no machine ticked and no MASTER_COMMAND set: nothing to start\n' "$run_id"
    fi
    exit 0
fi
master_part=
[ -z "$MASTER_COMMAND" ] || master_part=" and the master"
if [ "$started" -eq 0 ] && [ -n "$master_pid" ] && [ "$stray" -eq 0 ] && [ -z "$unsettled" ]; then
    # With no slave anywhere, the master would wait for nobody.
    stop_recorded_master "$run_directory" >/dev/null
    record_mark "$run_directory/master-stopped"
    master_part="; the master was stopped again, with no slave to coordinate"
fi
printf 'Run %s: %s %s on %s of %s%s' "$run_id" "$verb" "$(counted "$slave_count" slave)" "$started" \
    "$(counted "$((${#machines[@]} + ${#refused[@]}))" machine)" "$master_part"
if [ ${#failed[@]} -gt 0 ]; then
    printf '; not started on: %s' "${failed[*]}"
    if [ "$stray" -gt 0 ] || [ -n "$unsettled" ]; then
        printf '; slaves started there may still run: stop_universal.sh %s ends them' "$run_id"
    fi
    printf '\n'
    exit 1
fi
printf '\n'
exit 0
