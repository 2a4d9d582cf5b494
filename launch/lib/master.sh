# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034 # the values set here are read by the programs
# Runs here, sourced by the programs (lib/modules.sh): the run's master, which runs on this computer in
# remote/master.sh, its wrapper: its start, its first half second, whether it runs, its state and its stop.

# Starts MASTER_COMMAND here, detached, for the run in run_directory (with master_host, run_id, slaves, delay,
# minutes and the machines of the array machines), records it and sets master_pid.
# shellcheck disable=SC2154 # the run's values, set by the calling script
start_master() {
    local wrapper
    remote_script_into wrapper -- master
    (
        cd "$script_directory" || exit 1
        GA_MASTER_HOST=$master_host GA_RUN_ID=$run_id GA_MACHINES=$(printf '%s\n' "${machines[@]}") \
            GA_SLAVES=$slaves GA_DELAY=$delay GA_SLAVE_MINUTES=$minutes \
            exec setsid sh -c "$wrapper" ga-master "$MASTER_COMMAND" "$run_directory/master.end" \
            </dev/null >>"$run_directory/master.log" 2>&1 9>&-
    ) &
    master_pid=$!
    process_stat "$master_pid"
    record_file "$run_directory/master" 'master %s %s\n' "$master_pid" "$process_start"
}

# Watches the master that start_master started for half a second: when it ended in that time, says so with
# its status (in master_status) and the end of its log.
master_ended_at_once() {
    sleep 0.5
    if process_stat "$master_pid" && [ "$process_state" != Z ]; then
        return 1
    fi
    wait "$master_pid"
    master_status=$?
    printf 'master: ended at once with status %s; the end of %s:\n' "$master_status" "runs/$run_id/master.log"
    tail -n 5 "$run_directory/master.log" | sed 's/^/    /'
}

# Whether the master recorded in the run directory still runs.
master_runs() { # run-directory
    local name group start
    [ -s "$1/master" ] || return 1
    read -r name group start <"$1/master" || return 1
    is_count "$group" && [ "$group" -gt 1 ] && process_stat "$group" && [ "$process_start" = "$start" ]
}

# The master's state: "running", "stopped" (a stop, or the launch, ended it), "ended with status N", "ended"
# (status not recorded) or "none".
master_state() { # run-directory
    read_master_state "$1"
    printf '%s\n' "$master"
}

# The same, in master, and the master's status, when recorded, in master_status.
read_master_state() { # run-directory
    local field how=''
    master_status=''
    if [ ! -s "$1/master" ]; then
        master=none
    elif master_runs "$1"; then
        master=running
    else
        while IFS= read -r field; do
            case $field in status=*) master_status=${field#status=} ;; how=*) how=${field#how=} ;; esac
        done <"$1/master.end" 2>/dev/null
        if [ "$how" = stopped ]; then master=stopped; else master="ended${master_status:+ with status $master_status}"; fi
    fi
}

# Stops the master that the run recorded, while it is still the process that the run started (its wrapper,
# writing to master.log); prints "ga-stopped 0", or "ga-gone 0" when it had ended, then "ga-done"
# (remote/stop.sh). A master that it had to kill, whose wrapper could write no end record, gets one.
stop_recorded_master() { # run-directory
    local name group start stop answer
    read -r name group start <"$1/master" 2>/dev/null
    [[ ${group:-} =~ ^[0-9]+$ && ${start:-} =~ ^[0-9]+$ ]] && [ "$group" -gt 1 ] || group='' start=''
    remote_script_into stop "groups=${group:+0 $group $start}" logs= "master_log=$1/master.log" -- proc record stop
    answer=$(sh -c "$stop")
    printf '%s\n' "$answer"
    if [[ $'\n'$answer$'\n' == *$'\nga-stopped 0\n'* ]] && [ ! -e "$1/master.end" ]; then
        record_file "$1/master.end" 'status=\nhow=stopped\nended=%s\n' "$EPOCHSECONDS"
    fi
}
