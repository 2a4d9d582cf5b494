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
# shellcheck source-path=SCRIPTDIR source=universal_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/universal_common.sh"

usage() { # problem
    printf '%s: %s\nusage: %s HOST DELAY MINUTES SLAVES [MACHINE...]\n' "$program" "$1" "$program" >&2
    exit 2
}

[ $# -ge 4 ] || usage "expected at least 4 arguments, got $#"
master_host=$1 delay=$2 minutes=$3 slaves=$4
shift 4
[ -n "$master_host" ] || usage "HOST, the address at which the slaves reach the master, is empty"
is_count "$delay" || usage "DELAY must be a whole number of seconds, not '$delay'"
is_count "$minutes" || usage "MINUTES must be a whole number of minutes, not '$minutes'"
if ! is_count "$slaves" || [ "$((10#$slaves))" -lt 1 ]; then
    usage "SLAVES must be a whole number, at least 1, not '$slaves'"
fi
delay=$((10#$delay)) minutes=$((10#$minutes)) slaves=$((10#$slaves))
load_settings
command -v parallel >/dev/null || fail "GNU parallel is not installed (Debian package parallel)" 1
command -v ssh >/dev/null || fail "ssh is not installed (Debian package openssh-client)" 1

make_run_directory
printf '%s\0' "$master_host" "$delay" "$minutes" "$slaves" "$@" >"$run_directory/arguments"

# A name that is no host name never reaches the engine; a name ticked twice gets its slaves once.
machines=() refused=()
declare -A listed=()
for machine in "$@"; do
    if ! is_machine_name "$machine"; then
        refused+=("$machine")
        printf '%s: not started: not a host name (optionally user@host)\n' "$(shown "$machine")"
    elif [ -z "${listed[$machine]:-}" ]; then
        listed[$machine]=1
        machines+=("$machine")
    fi
done
write_list() { # file separator name...
    local file=$1 separator=$2
    shift 2
    : >"$file"
    if [ $# -gt 0 ]; then printf "%s$separator" "$@" >"$file"; fi
}
write_list "$run_directory/refused" '\n' "${refused[@]}"
write_list "$run_directory/machine-list" '\n' "${machines[@]}"
write_list "$run_directory/machine-list.nul" '\0' "${machines[@]}"

if [ -n "$MASTER_COMMAND" ]; then
    if [ "$PLAN_ONLY" = yes ]; then
        printf 'plan: here, in %s: %s\n' "$script_directory" "$MASTER_COMMAND"
    else
        (
            cd "$script_directory" || exit 1
            GA_MASTER_HOST=$master_host GA_RUN_ID=$run_id GA_MACHINES=$(printf '%s\n' "${machines[@]}") \
                GA_SLAVES=$slaves GA_DELAY=$delay GA_SLAVE_MINUTES=$minutes \
                exec setsid sh -c "$MASTER_COMMAND" </dev/null >"$run_directory/master.log" 2>&1
        ) &
        master_pid=$!
        printf 'master %s %s\n' "$master_pid" "$(process_start_time "$master_pid")" >"$run_directory/master"
    fi
fi

# The script that every machine's shell reads on its standard input, after the line that names the machine:
# every value arrives quoted for it.
remote_launch_script() {
    local name
    echo 'set -u'
    for name in GA_MASTER_HOST GA_SLAVES GA_DELAY GA_SLAVE_MINUTES GA_RUN_ID; do
        printf '%s=%s\n' "$name" "$(sh_quote "${!name}")"
    done
    printf 'slave_command=%s\ndirectory=%s\n' "$(sh_quote "$SLAVE_COMMAND")" "$(sh_quote "$REMOTE_DIRECTORY")"
    # shellcheck disable=SC2016 # expanded by the machine's shell
    echo '
export GA_MASTER_HOST GA_MACHINE GA_SLAVES GA_DELAY GA_SLAVE_MINUTES GA_RUN_ID
echo "ga-reached $(date +%s.%N)"
cd "$directory" 2>/dev/null || { echo "ga-result no-directory"; exit 0; }
set -f
set -- $slave_command
set +f
while [ $# -gt 0 ] && case $1 in [A-Za-z_]*=*) true ;; *) false ;; esac; do shift; done
command -v "${1:-}" >/dev/null 2>&1 || { echo "ga-result no-slave-command"; exit 0; }
logs=runs/$GA_RUN_ID/$GA_MACHINE
mkdir -p "$logs" 2>/dev/null || { echo "ga-result no-log-directory"; exit 0; }
if [ "$GA_SLAVE_MINUTES" -gt 0 ]; then limit="timeout --kill-after=10 ${GA_SLAVE_MINUTES}m"; else limit=; fi
index=1
while [ "$index" -le "$GA_SLAVES" ]; do
    GA_SLAVE_INDEX=$index setsid sh -c "sleep \"\$1\" && exec $limit sh -c \"\$2\"" ga-slave \
        "$(( (index - 1) * GA_DELAY ))" "$slave_command" </dev/null >"$logs/slave-$index.log" 2>&1 &
    read -r stat <"/proc/$!/stat"
    set -- ${stat##*) }
    echo "ga-slave $index $! ${20}"
    index=$((index + 1))
done
echo "ga-result started"'
}

# One machine: its script goes over ssh; what it started is recorded in runs/RUN_ID/machines/NAME/.
# shellcheck disable=SC2317 # run by parallel
reach_machine() { # machine
    local machine=$1 directory=$GA_LAUNCH_RUN_DIRECTORY/machines/$1 status=0 kind rest result='' reason started_groups=()
    mkdir -p "$directory"
    printf 'GA_MACHINE=%s\n%s\n' "$(sh_quote "$machine")" "$GA_LAUNCH_REMOTE_SCRIPT" >"$directory/remote.sh"
    if [ "$PLAN_ONLY" = yes ]; then
        printf 'plan: %s: %s, each running in %s: %s\n' "$machine" "$(counted "$GA_SLAVES" slave)" "$REMOTE_DIRECTORY" \
            "$SLAVE_COMMAND"
        echo planned >"$directory/result"
        return 0
    fi
    set_ssh_command
    "${ssh_command[@]}" -- "$machine" sh -s <"$directory/remote.sh" >"$directory/answer" 2>"$directory/ssh.log" ||
        status=$?
    while read -r kind rest; do
        case $kind in
            ga-slave) [[ $rest =~ ^[0-9]+\ [0-9]+\ [0-9]+$ ]] && started_groups+=("$rest") ;;
            ga-result) result=$rest ;;
            ga-reached) printf '%s\n' "$rest" >"$directory/reached" ;;
        esac
    done <"$directory/answer"
    : >"$directory/slaves"
    if [ ${#started_groups[@]} -gt 0 ]; then printf '%s\n' "${started_groups[@]}" >"$directory/slaves"; fi
    case $status:$result in
        0:started)
            echo started >"$directory/result"
            printf '%s: started %s\n' "$machine" "$(counted "${#started_groups[@]}" slave)"
            return 0 ;;
        255:*) reason=$(ssh_failure "$status" "$directory/ssh.log") ;;
        *:no-directory) reason="no directory $REMOTE_DIRECTORY there (REMOTE_DIRECTORY)" ;;
        *:no-slave-command) reason="slave command not found there: $SLAVE_COMMAND" ;;
        *:no-log-directory) reason="cannot write the slaves' logs in $REMOTE_DIRECTORY/runs there" ;;
        *) reason="its shell ended with status $status before starting every slave" ;;
    esac
    printf '%s\n' "$reason" >"$directory/result"
    printf '%s: not started: %s\n' "$machine" "$reason"
    return 1
}

# shellcheck disable=SC2034 # read by remote_launch_script, by name
GA_MASTER_HOST=$master_host GA_SLAVES=$slaves GA_DELAY=$delay GA_SLAVE_MINUTES=$minutes GA_RUN_ID=$run_id
GA_LAUNCH_RUN_DIRECTORY=$run_directory
GA_LAUNCH_REMOTE_SCRIPT=$(remote_launch_script)
export GA_SLAVES GA_LAUNCH_RUN_DIRECTORY GA_LAUNCH_REMOTE_SCRIPT
export SLAVE_COMMAND REMOTE_DIRECTORY SSH_CONFIG CONNECT_TIMEOUT PLAN_ONLY
export -f reach_machine sh_quote set_ssh_command ssh_failure counted
for_each_machine reach_machine "$run_directory/machine-list.nul" "$run_directory/joblog" </dev/null

# A job that parallel had to end printed nothing: say so for its machine.
failed=() started=0 slave_count=0
for machine in "${machines[@]}"; do
    directory=$run_directory/machines/$machine
    case $(cat "$directory/result" 2>/dev/null) in
        started) started=$((started + 1)) slave_count=$((slave_count + $(wc -l <"$directory/slaves"))) ;;
        planned) started=$((started + 1)) slave_count=$((slave_count + slaves)) ;;
        '')
            echo "no answer within $job_seconds s" >"$directory/result"
            printf '%s: not started: no answer within %s s\n' "$machine" "$job_seconds"
            failed+=("$machine") ;;
        *) failed+=("$machine") ;;
    esac
done
for machine in "${refused[@]}"; do failed+=("$(shown "$machine")"); done

if [ "$PLAN_ONLY" = yes ]; then
    verb="plan only, nothing was started: would start"
else
    verb=started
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
printf 'Run %s: %s %s on %s of %s%s' "$run_id" "$verb" "$(counted "$slave_count" slave)" "$started" \
    "$(counted "$((${#machines[@]} + ${#refused[@]}))" machine)" "$master_part"
if [ ${#failed[@]} -gt 0 ]; then
    printf '; not started on: %s\n' "${failed[*]}"
    exit 1
fi
printf '\n'
exit 0
