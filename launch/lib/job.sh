# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash source-path=SCRIPTDIR/.. disable=SC2034,SC2154 # shares its variables with the modules
# Runs here: the job that GNU parallel runs for one machine, for the ssh engine (for_each_machine, in
# lib/engine_ssh.sh); parallel's shell, bash, sources it:
#   . lib/job.sh reach_machine|stop_machine|collect_machine MACHINE
# reach_machine starts the machine's slaves (a launch or a retry), stop_machine stops them, collect_machine
# copies their logs here. What it needs comes in exported values: GA_LAUNCH_RUN_DIRECTORY (the run's record),
# GA_LAUNCH_PROGRAM (the program, for its messages), GA_LAUNCH_PID and GA_LAUNCH_START (the program's process),
# the settings that the engine uses, and GA_LAUNCH_REMOTE_SCRIPT (the machine's launch script, less its
# GA_MACHINE), GA_LAUNCH_SLAVES (all or failed, as remote/launch.sh takes it) and GA_LAUNCH_MASTERS (auto: the
# launch shares its connections; no) or GA_LAUNCH_STOP_SCRIPT (the stop script, less its prelude).
set -uo pipefail
lib_directory=${BASH_SOURCE[0]%/*}
script_directory=${lib_directory%/*}
remote_directory=$script_directory/remote
run_directory=$GA_LAUNCH_RUN_DIRECTORY
run_id=${run_directory##*/}
# shellcheck source=lib/messages.sh
. "$lib_directory/messages.sh"
program=$GA_LAUNCH_PROGRAM
# shellcheck source=lib/proc.sh
. "$lib_directory/proc.sh"
# shellcheck source=lib/record.sh
. "$lib_directory/record.sh"
# shellcheck source=lib/protocol.sh
. "$lib_directory/protocol.sh"
# shellcheck source=lib/engine_ssh.sh
. "$lib_directory/engine_ssh.sh"

# Whether the program that started the engine has ended: a launch killed by SIGKILL leaves its engine behind.
launch_gone() {
    ! { process_stat "$GA_LAUNCH_PID" && [ "$process_start" = "$GA_LAUNCH_START" ]; }
}

# The time now, in microseconds: EPOCHREALTIME without its decimal separator, which is the locale's.
microseconds() { # variable
    printf -v "$1" '%s' "${EPOCHREALTIME//[!0-9]/}"
}

# One machine of a launch: its script goes over ssh; what it reports is recorded in runs/RUN_ID/machines/NAME/
# line by line, as it arrives, and each slave that it starts is answered with a line once it is recorded, for
# the machine starts at most 16 slaves ahead of what is recorded here (remote/launch.sh). A machine silent for
# CONNECT_TIMEOUT once connected (twice that to connect), or without a verdict within MACHINE_TIMEOUT, is given
# up, as it is when the record here cannot be written, or when the launch itself has ended (killed): then its
# connection is closed, its shell there starts no more slaves, and its record here is marked unsettled, as it
# may lack what the machine recorded last (a machine starts nothing before it is recorded here as reached).
# A job of an engine whose launch has ended contacts nobody.
reach_machine() { # machine
    local machine=$1 directory=$run_directory/machines/$1 status=0 line reason quoted_machine
    local launch_result='' launch_result_index='' launch_contained='' slaves_reported=0 slaves_known=0
    local known_entries=() ended_first='' ended_count=0 record_said='' record_path='' ended_by='' note=''
    local wait_microseconds=$((2 * CONNECT_TIMEOUT * 1000000)) begun last_line checked now ssh_pid to_machine
    local from_machine
    if launch_gone; then
        try_record_small_file "$directory/result" 'not contacted: its launch had ended\n'
        return 0
    fi
    if [ "$PLAN_ONLY" = yes ]; then
        printf 'plan: %s: %s, each running in %s: %s\n' "$machine" "$(counted "$GA_SLAVES" slave)" "$REMOTE_DIRECTORY" \
            "$SLAVE_COMMAND"
        record_small_file "$directory/result" 'planned\n'
        return 0
    fi
    # From here on the machine counts as contacted.
    record_log "$directory/slaves"
    sh_quote_into quoted_machine "$machine"
    set_ssh_command "$GA_LAUNCH_MASTERS"
    # ssh reads a pipe that this job alone writes to (the script, then the answers), and ends when it closes.
    exec {to_machine}<> <(:)
    exec {from_machine}< <(exec "${ssh_command[@]}" -- "$machine" sh -s <"/dev/fd/$to_machine" {to_machine}>&- \
        2>"$directory/ssh.log" 9>&-)
    ssh_pid=$!
    trap '' PIPE
    trap 'kill "$ssh_pid" 2>/dev/null; exit 143' TERM
    printf 'GA_MACHINE=%s\n%s' "$quoted_machine" "$GA_LAUNCH_REMOTE_SCRIPT" 1>&"$to_machine" 2>/dev/null
    microseconds begun
    last_line=$begun checked=$begun
    while [ -z "$launch_result" ]; do
        if read_line_within line "$from_machine" 0.25 "$CONNECT_TIMEOUT"; then
            microseconds last_line
            wait_microseconds=$((CONNECT_TIMEOUT * 1000000))
            if ! read_launch_line "$directory" "$line"; then
                ended_by=record
                break
            fi
            # The machine starts nothing before its reaching is recorded here, and each slave it starts is
            # answered once it is recorded here too.
            case $line in 'ga-reached '* | 'ga-slave '*) printf '\n' 1>&"$to_machine" 2>/dev/null ;; esac
        else
            case $? in
                1) break ;;
                2) ended_by=silence; break ;;
            esac
        fi
        microseconds now
        if [ $((now - checked)) -ge 250000 ]; then
            checked=$now
            if launch_gone; then ended_by=launch; break; fi
        fi
        if [ $((now - begun)) -ge $((MACHINE_TIMEOUT * 1000000)) ]; then ended_by=timeout; break; fi
        if [ $((now - last_line)) -ge "$wait_microseconds" ]; then ended_by=silence; break; fi
    done
    # Whatever the verdict, the connection has nothing more to say: a process that the login shell left can hold
    # it open, and a machine whose launch is given up must start no more. SIGKILL, since ssh as a client of a
    # shared connection can miss a SIGTERM that comes just before it waits on the connection again, and then
    # waits until the session ends, which that process may put off for as long as it runs.
    exec {to_machine}>&-
    kill -s KILL "$ssh_pid" 2>/dev/null
    wait "$ssh_pid" || status=$?
    exec {from_machine}<&-
    trap - TERM
    [ ${#known_entries[@]} -eq 0 ] || complete_recorded_slaves "$run_directory" "$machine" "${known_entries[@]}"
    # A retry of a machine that did not get its slaves starts those that its record lacks: it says how many
    # were there already.
    [ "$slaves_known" -eq 0 ] || [ "$GA_LAUNCH_SLAVES" != all ] || note=" ($slaves_known were there already)"
    # The machine's verdict holds, whatever ssh's status once it was ended.
    if [ -z "$ended_by" ] && [ -n "$launch_result" ] && launch_result_reason "$launch_result"; then
        :
    else
        case $ended_by in
            record) reason="cannot write the record of run $run_id here: $record_path: ${record_said:-write error}" ;;
            launch) reason="its launch ended (killed) after $(counted "$slaves_reported" slave)" ;;
            timeout)
                reason="no verdict within MACHINE_TIMEOUT ($MACHINE_TIMEOUT s) after $(counted "$slaves_reported" slave)" ;;
            silence)
                reason="went silent for CONNECT_TIMEOUT ($CONNECT_TIMEOUT s) after $(counted "$slaves_reported" slave)" ;;
            *)
                if [ "$status" -eq 255 ]; then
                    reason=$(ssh_failure "$status" "$directory/ssh.log" "$machine")
                else
                    reason="its shell ended with status $status after starting $(counted "$slaves_reported" slave)"
                fi ;;
        esac
        # Once reached, the machine may hold slaves that this record lacks.
        [ ! -e "$directory/reached" ] || { : >"$directory/unsettled"; } 2>/dev/null
    fi
    case $ended_by in
        launch) try_record_small_file "$directory/result" '%s\n' "$reason" ;;
        record)
            try_record_small_file "$directory/result" '%s\n' "$reason"
            printf '%s: not started: %s\n' "$machine" "$reason"
            return 1 ;;
        *)
            # A machine whose slaves ended at once says why, and what else started there runs on, recorded.
            [ "$launch_result" != ended-at-once ] || slaves_reported=0
            record_verdict "$directory" "$machine" "$reason" "$slaves_reported" "$launch_contained" "$note" ;;
    esac
}

# Runs ssh to the machine with the given input, into the output and log files, and tries again (0.5 s, then 1 s
# later) when it failed before a login by a reset or closed connection; sets tries and status. With "until-done",
# the ssh is ended (SIGKILL, which a client of a shared connection cannot miss) once its output ends with
# "ga-done", and its status is 0: a process that the login shell left may hold the session open.
ssh_with_tries() { # machine input output log until-done|to-the-end remote-command...
    local machine=$1 input=$2 output=$3 log=$4 ending=$5 ssh_pid answered sleeper polls
    shift 5
    exec {sleeper}<> <(:)
    tries=0
    while :; do
        tries=$((tries + 1)) status=0 answered=''
        "${ssh_command[@]}" -- "$machine" "$@" <<<"$input" >"$output" 2>"$log" 9>&- {sleeper}<&- &
        ssh_pid=$!
        {
            if [ "$ending" = until-done ]; then
                # Whether ssh has ended, every 10 ms; whether the answer is all there, every 100 ms.
                polls=0
                while kill -0 "$ssh_pid"; do
                    if [ $((polls % 10)) -eq 9 ] && answer_is_done "$output"; then
                        answered=yes
                        kill -s KILL "$ssh_pid"
                        break
                    fi
                    polls=$((polls + 1))
                    read -r -t 0.01 -u "$sleeper" _
                done
            fi
            wait "$ssh_pid" || status=$?
        } 2>/dev/null # with bash's word on an ssh that was killed
        [ -z "$answered" ] || status=0
        if [ "$status" -eq 0 ] || [ "$tries" -ge 3 ] || ! transient_ssh_failure "$status" "$log" "$output"; then
            exec {sleeper}<&-
            return 0
        fi
        if [ "$tries" -eq 1 ]; then sleep 0.5; else sleep 1; fi
    done
}

# One machine of a stop: the recorded slaves, ended there (remote/stop.sh); the machine's answer in
# runs/RUN_ID/machines/NAME/stop-answer, and what its own record held that the record here lacked is added.
stop_machine() { # machine
    local machine=$1 directory=$run_directory/machines/$1 slaves groups logs='' prelude tries status
    recorded_slaves_into slaves "$run_directory" "$machine"
    printf -v groups '%s\n' "${slaves[@]}"
    [ -z "$REMOTE_DIRECTORY" ] || logs=$REMOTE_DIRECTORY/runs/$run_id/machines/$machine/logs
    remote_script_into prelude "groups=$groups" "logs=$logs" "run_id=$run_id" "machine=$machine" --
    set_ssh_command no
    ssh_with_tries "$machine" "$prelude$GA_LAUNCH_STOP_SCRIPT" "$directory/stop-answer" "$directory/stop-ssh.log" \
        until-done sh -s
    read_stop_answer "$directory/stop-answer"
    # A stop that the machine finished holds, whatever ssh said afterwards.
    if [ -z "$stop_done" ] && [ "$status" -ne 0 ]; then
        printf '%s: not reached: %s%s\n' "$machine" "$(ssh_failure "$status" "$directory/stop-ssh.log" "$machine")" \
            "$(tries_note "$tries")"
        return 1
    fi
    [ ${#stop_records[@]} -eq 0 ] || complete_recorded_slaves "$run_directory" "$machine" "${stop_records[@]}"
    print_stop_answer "$machine" "$directory/stop-answer" "$(tries_note "$tries")"
}

# One machine of a collect: its logs as a tar stream, checked, then unpacked into the record.
collect_machine() { # machine
    local machine=$1 directory=$run_directory/machines/$1 logs tries status
    logs=$REMOTE_DIRECTORY/runs/$run_id/machines/$machine/logs
    set_ssh_command no
    ssh_with_tries "$machine" '' "$directory/logs.tar" "$directory/collect-ssh.log" to-the-end \
        "cd $(sh_quote "$logs") && tar -cf - ."
    if [ "$status" -eq 255 ]; then
        printf '%s: not copied: %s%s\n' "$machine" "$(ssh_failure "$status" "$directory/collect-ssh.log" "$machine")" \
            "$(tries_note "$tries")"
        return 1
    elif [ "$status" -ne 0 ]; then
        printf '%s: not copied: no logs of the run there (%s)\n' "$machine" \
            "$(tail -n 1 "$directory/collect-ssh.log" | tr -d '\r')"
        return 1
    fi
    unpack_logs "$machine" "$directory" "$(tries_note "$tries")"
}

case $#:${1:-} in
    2:reach_machine | 2:stop_machine | 2:collect_machine) "$1" "$2" ;;
    *) fail "usage: . lib/job.sh reach_machine|stop_machine|collect_machine MACHINE" ;;
esac
