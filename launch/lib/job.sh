# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash source-path=SCRIPTDIR/.. disable=SC2034,SC2154 # shares its variables with the modules
# Runs here: the job that GNU parallel runs for one machine, for the ssh engine (for_each_machine, in
# lib/engine_ssh.sh); parallel's shell, bash, sources it:
#   . lib/job.sh reach_machine|stop_machine|collect_machine MACHINE
# reach_machine starts the machine's slaves (a launch or a retry), stop_machine stops them, collect_machine
# copies their logs here. What it needs comes in exported values: GA_LAUNCH_RUN_DIRECTORY (the run's record),
# GA_LAUNCH_PROGRAM (the program, for its messages), the settings that the engine uses, and
# GA_LAUNCH_REMOTE_SCRIPT (the machine's launch script, less its GA_MACHINE) or GA_LAUNCH_STOP_SCRIPT and
# GA_LAUNCH_CLOSE (the stop script, less its prelude, and whether to close the run's shared connection).
set -uo pipefail
lib_directory=${BASH_SOURCE[0]%/*}
script_directory=${lib_directory%/*}
remote_directory=$script_directory/remote
run_directory=$GA_LAUNCH_RUN_DIRECTORY
run_id=${run_directory##*/}
# shellcheck source=lib/messages.sh
. "$lib_directory/messages.sh"
program=$GA_LAUNCH_PROGRAM
# shellcheck source=lib/record.sh
. "$lib_directory/record.sh"
# shellcheck source=lib/protocol.sh
. "$lib_directory/protocol.sh"
# shellcheck source=lib/engine_ssh.sh
. "$lib_directory/engine_ssh.sh"

# One machine of a launch: its script goes over ssh; what it reports is recorded in
# runs/RUN_ID/machines/NAME/ line by line, as it arrives. A machine silent for CONNECT_TIMEOUT once connected
# (twice that to connect) is given up.
reach_machine() { # machine
    local machine=$1 directory=$run_directory/machines/$1 status=0 line reason silent='' answer ssh_pid quoted_machine
    local wait_seconds=$((2 * CONNECT_TIMEOUT)) launch_result='' launch_contained='' slaves_reported=0
    sh_quote_into quoted_machine "$machine"
    record_file "$directory/remote.sh" 'GA_MACHINE=%s\n%s' "$quoted_machine" "$GA_LAUNCH_REMOTE_SCRIPT"
    if [ "$PLAN_ONLY" = yes ]; then
        printf 'plan: %s: %s, each running in %s: %s\n' "$machine" "$(counted "$GA_SLAVES" slave)" "$REMOTE_DIRECTORY" \
            "$SLAVE_COMMAND"
        record_file "$directory/result" 'planned\n'
        return 0
    fi
    record_log "$directory/slaves"
    set_ssh_command
    exec {answer}< <(exec "${ssh_command[@]}" -- "$machine" sh -s <"$directory/remote.sh" 2>"$directory/ssh.log")
    ssh_pid=$!
    while [ -z "$launch_result" ]; do
        # read's status above 128: nothing arrived in time.
        IFS= read -r -t "$wait_seconds" -u "$answer" line || { [ $? -le 128 ] || silent=yes; break; }
        wait_seconds=$CONNECT_TIMEOUT
        read_launch_line "$directory" "$line"
    done
    # Once the machine has given its verdict, or gone silent, its connection has nothing more to say: a
    # process that the login shell left can hold it open. SIGKILL, since ssh as a client of a shared connection
    # can miss a SIGTERM that comes just before it waits on the connection again, and then waits until the
    # session ends, which that process may put off for as long as it runs.
    if [ -n "$launch_result" ] || [ -n "$silent" ]; then kill -s KILL "$ssh_pid" 2>/dev/null; fi
    wait "$ssh_pid" || status=$?
    exec {answer}<&-
    # The machine's verdict holds, whatever ssh's status once it was ended.
    if [ -n "$launch_result" ] && launch_result_reason "$launch_result"; then
        :
    elif [ -n "$silent" ]; then
        reason="went silent for CONNECT_TIMEOUT ($CONNECT_TIMEOUT s) after $(counted "$slaves_reported" slave)"
    elif [ "$status" -eq 255 ] && [ -z "$launch_result" ]; then
        reason=$(ssh_failure "$status" "$directory/ssh.log" "$machine")
    else
        reason="its shell ended with status $status after starting $(counted "$slaves_reported" slave)"
    fi
    record_verdict "$directory" "$machine" "$reason" "$slaves_reported" "$launch_contained"
}

# One machine of a stop: the recorded slaves, ended there (remote/stop.sh); the machine's answer in
# runs/RUN_ID/machines/NAME/stop-answer.
stop_machine() { # machine
    local machine=$1 directory=$run_directory/machines/$1 status=0 slaves groups logs='' prelude
    recorded_slaves_into slaves "$run_directory" "$machine"
    printf -v groups '%s\n' "${slaves[@]}"
    [ -z "$REMOTE_DIRECTORY" ] || logs=$REMOTE_DIRECTORY/runs/$run_id/machines/$machine/logs
    remote_script_into prelude "groups=$groups" "logs=$logs" --
    record_file "$directory/stop.sh" '%s%s' "$prelude" "$GA_LAUNCH_STOP_SCRIPT"
    set_ssh_command
    "${ssh_command[@]}" -- "$machine" sh -s <"$directory/stop.sh" >"$directory/stop-answer" \
        2>"$directory/stop-ssh.log" || status=$?
    if [ "$status" -ne 0 ]; then
        printf '%s: not reached: %s\n' "$machine" "$(ssh_failure "$status" "$directory/stop-ssh.log" "$machine")"
        return 1
    fi
    [ "$GA_LAUNCH_CLOSE" = no ] || close_connection "$machine"
    print_stop_answer "$machine" "$directory/stop-answer"
}

# One machine of a collect: its logs as a tar stream, checked, then unpacked into the record.
collect_machine() { # machine
    local machine=$1 directory=$run_directory/machines/$1 status=0 logs
    logs=$REMOTE_DIRECTORY/runs/$run_id/machines/$machine/logs
    set_ssh_command
    "${ssh_command[@]}" -- "$machine" "cd $(sh_quote "$logs") && tar -cf - ." >"$directory/logs.tar" \
        2>"$directory/collect-ssh.log" || status=$?
    if [ "$status" -eq 255 ]; then
        printf '%s: not copied: %s\n' "$machine" "$(ssh_failure "$status" "$directory/collect-ssh.log" "$machine")"
        return 1
    elif [ "$status" -ne 0 ]; then
        printf '%s: not copied: no logs of the run there (%s)\n' "$machine" \
            "$(tail -n 1 "$directory/collect-ssh.log" | tr -d '\r')"
        return 1
    fi
    unpack_logs "$machine" "$directory"
}

case $#:${1:-} in
    2:reach_machine | 2:stop_machine | 2:collect_machine) "$1" "$2" ;;
    *) fail "usage: . lib/job.sh reach_machine|stop_machine|collect_machine MACHINE" ;;
esac
