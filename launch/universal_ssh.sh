# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034 # the variables set here are used by the scripts that source it
# The ssh engine of the launch and stop scripts, which source it: GNU parallel runs one OpenSSH ssh per
# machine, FANOUT at once, and each machine's own shell reads its script on its standard input. What a machine
# starts is recorded there, in REMOTE_DIRECTORY/runs/RUN_ID/machines/NAME/logs/, before the machine reports
# it, and here as soon as the report arrives.

# What a failed ssh said, in a few words.
ssh_failure() { # ssh-status ssh-log
    local said
    said=$(tr -d '\r' <"$2" 2>/dev/null | grep -v '^Warning: Permanently added' | tail -n 1)
    case $said in
        *'Could not resolve hostname'*) echo "unknown host name" ;;
        *'Connection refused'*) echo "connection refused (no SSH server)" ;;
        *'timed out'*) echo "no answer within CONNECT_TIMEOUT ($CONNECT_TIMEOUT s)" ;;
        *'No route to host'* | *'Network is unreachable'*) echo "unreachable (no route to the machine)" ;;
        *'Permission denied'*) echo "login refused (no key accepted)" ;;
        *'Host key verification failed'*) echo "host key unknown or changed" ;;
        '') echo "ssh ended with status $1" ;;
        *) echo "ssh: $said" ;;
    esac
}

# ssh as the engine runs it, in the array ssh_command: never a prompt, a bounded wait for the connection.
set_ssh_command() {
    ssh_command=(ssh -T -o BatchMode=yes -o "ConnectTimeout=$CONNECT_TIMEOUT" -o ServerAliveInterval=5
        -o ServerAliveCountMax=3)
    if [ -n "$SSH_CONFIG" ]; then ssh_command+=(-F "$SSH_CONFIG"); fi
}

# Runs the function once for every NUL-terminated name in the file, at most FANOUT at once, with the name as
# its one argument; the function must be exported, with what it uses. A job still running after
# MACHINE_TIMEOUT is ended. The PARALLEL variable and ~/.parallel of the user's own use of parallel change
# nothing here. parallel's record of every job goes to the job log, its own complaints to the engine log; its
# exit status is parallel's.
for_each_machine() { # function names-file job-log engine-log
    local private_home=${3%/*}/.parallel
    mkdir -p "$private_home" || return 255
    env -u PARALLEL PARALLEL_HOME="$private_home" PARALLEL_SHELL="$BASH" parallel --will-cite --null \
        --no-run-if-empty --jobs "$FANOUT" --timeout "$MACHINE_TIMEOUT" --joblog "$3" --arg-file "$2" "$1" {} \
        2>"$4" 9>&-
}

# What a failure of the engine itself said, in one line, or nothing when it did not fail.
engine_failure() { # parallel-status engine-log
    local said
    said=$(grep -v -e '^$' "$2" 2>/dev/null | head -n 1)
    if [ "$1" -gt 101 ] || { [ "$1" -ne 0 ] && [ -n "$said" ]; }; then
        printf 'GNU parallel failed (status %s)%s\n' "$1" "${said:+: $said}"
    fi
}

# POSIX sh that runs one slave on its machine, as the first process of a PID namespace of its own when
# contained, so that everything the slave starts, in any session or process group, ends with it:
#   sh -c WRAPPER ga-slave MINUTES COMMAND LOGS INDEX CONTAINED
# SIGTERM (a stop) and the time limit send SIGTERM to every process of the slave, and SIGKILL 10 s later to
# what is left. It records the slave's start in LOGS/slave-INDEX.started and its end in LOGS/slave-INDEX.end:
# status=, how= (exited, time-limit, stopped or killed, with signal=) and ended= (seconds since the epoch).
# shellcheck disable=SC2016 # expanded where it runs
slave_wrapper_script='
minutes=$1 command=$2 logs=$3 index=$4 contained=$5
how= signal= killer= timer=
signal_slave() {
    if [ "$contained" = yes ]; then kill -s "$1" -- -1 2>/dev/null; else kill -s "$1" -- "-$slave" 2>/dev/null; fi
}
# A child that acts after the given seconds, unless it is ended first; it leaves nothing behind.
after() { # seconds command
    (trap "kill \$sleeper 2>/dev/null; exit 0" TERM; sleep "$1" & sleeper=$!; wait "$sleeper" && eval "$2") &
}
# SIGTERM to every process of the slave, once, and SIGKILL 10 s later.
end_processes() {
    [ -z "$killer" ] || return 0
    signal_slave TERM
    after 10 "signal_slave KILL"
    killer=$!
}
end_slave() { # how
    [ -n "$how" ] || how=$1
    end_processes
}
trap "end_slave stopped" TERM
trap "end_slave time-limit" USR1
date +%s >"$logs/slave-$index.started"
setsid sh -c "$command" ga-slave &
slave=$!
if [ "$minutes" -gt 0 ]; then
    after "$((minutes * 60))" "kill -s USR1 $$"
    timer=$!
fi
while :; do
    wait "$slave"
    status=$?
    kill -0 "$slave" 2>/dev/null || break
done
# What the slave left in its process group, a child still handling the signal among them, gets its 10 s too.
if kill -s 0 -- "-$slave" 2>/dev/null; then
    end_processes
    while kill -s 0 -- "-$slave" 2>/dev/null; do sleep 0.1; done
fi
[ -z "$timer" ] || kill "$timer" 2>/dev/null
[ -z "$killer" ] || kill "$killer" 2>/dev/null
[ "$contained" = yes ] || kill -s KILL -- "-$slave" 2>/dev/null
if [ -z "$how" ] && [ "$status" -gt 128 ]; then how=killed signal=$((status - 128)); fi
printf "status=%s\nhow=%s\n%sended=%s\n" "$status" "${how:-exited}" "${signal:+signal=$signal
}" "$(date +%s)" >"$logs/slave-$index.end"
exit "$status"
'

# The script that every machine's shell reads on its standard input, after the line that names the machine:
# every value arrives quoted for it. It reports "ga-reached TIME", "ga-contained yes|no", "ga-slave INDEX
# GROUP START" for each slave as soon as it is recorded there, then "ga-result started" or why not.
remote_launch_script() {
    local name
    echo 'set -u'
    for name in GA_MASTER_HOST GA_SLAVES GA_DELAY GA_SLAVE_MINUTES GA_RUN_ID; do
        printf '%s=%s\n' "$name" "$(sh_quote "${!name}")"
    done
    printf 'slave_command=%s\ndirectory=%s\nwrapper=%s\n' "$(sh_quote "$SLAVE_COMMAND")" \
        "$(sh_quote "$REMOTE_DIRECTORY")" "$(sh_quote "$slave_wrapper_script")"
    # shellcheck disable=SC2016 # expanded by the machine's shell
    echo '
export GA_MASTER_HOST GA_MACHINE GA_SLAVES GA_DELAY GA_SLAVE_MINUTES GA_RUN_ID
echo "ga-reached $(date +%s.%N)"
cd "$directory" 2>/dev/null || { echo "ga-result no-directory"; exit 0; }
logs=$PWD/runs/$GA_RUN_ID/machines/$GA_MACHINE/logs
mkdir -p "$logs" 2>/dev/null && : >>"$logs/groups" 2>/dev/null || { echo "ga-result no-log-directory"; exit 0; }
command -v setsid >/dev/null 2>&1 || { echo "ga-result no-setsid"; exit 0; }
if [ "$(id -u)" -eq 0 ]; then contain="unshare --pid"; else contain="unshare --user --map-current-user --pid"; fi
contain="$contain --fork --mount-proc --kill-child"
if command -v unshare >/dev/null 2>&1 && $contain true >/dev/null 2>&1; then
    contained=yes
else
    contained=no contain=
fi
echo "ga-contained $contained"
index=1
while [ "$index" -le "$GA_SLAVES" ]; do
    GA_SLAVE_INDEX=$index setsid sh -c "sleep \"\$1\" && exec $contain sh -c \"\$2\" ga-slave \"\$3\" \"\$4\" \"\$5\" \"\$6\" \"\$7\"" \
        ga-slave "$(( (index - 1) * GA_DELAY ))" "$wrapper" "$GA_SLAVE_MINUTES" "$slave_command" "$logs" "$index" \
        "$contained" </dev/null >"$logs/slave-$index.log" 2>&1 &
    read -r stat <"/proc/$!/stat"
    set -- ${stat##*) }
    echo "$index $! ${20}" >>"$logs/groups"
    echo "ga-slave $index $! ${20}"
    index=$((index + 1))
done
echo "ga-result started"'
}

# One machine: its script goes over ssh; what it reports is recorded in runs/RUN_ID/machines/NAME/ line by
# line, as it arrives. A machine silent for CONNECT_TIMEOUT once connected (twice that to connect) is given up.
# shellcheck disable=SC2317 # run by parallel
reach_machine() { # machine
    local machine=$1 directory=$GA_LAUNCH_RUN_DIRECTORY/machines/$1 status=0 line result='' reason silent=''
    local answer ssh_pid slaves_file started=0 wait_seconds=$((2 * CONNECT_TIMEOUT)) contained=''
    mkdir -p "$directory"
    printf 'GA_MACHINE=%s\n%s\n' "$(sh_quote "$machine")" "$GA_LAUNCH_REMOTE_SCRIPT" >"$directory/remote.sh"
    if [ "$PLAN_ONLY" = yes ]; then
        printf 'plan: %s: %s, each running in %s: %s\n' "$machine" "$(counted "$GA_SLAVES" slave)" "$REMOTE_DIRECTORY" \
            "$SLAVE_COMMAND"
        echo planned >"$directory/result"
        return 0
    fi
    set_ssh_command
    exec {slaves_file}>>"$directory/slaves"
    exec {answer}< <(exec "${ssh_command[@]}" -- "$machine" sh -s <"$directory/remote.sh" 2>"$directory/ssh.log")
    ssh_pid=$!
    while :; do
        if ! IFS= read -r -t "$wait_seconds" -u "$answer" line; then
            [ $? -le 128 ] || silent=yes
            break
        fi
        wait_seconds=$CONNECT_TIMEOUT
        case $line in
            'ga-slave '*)
                if [[ $line =~ ^ga-slave\ [0-9]+\ [0-9]+\ [0-9]+$ ]]; then
                    printf '%s\n' "${line#ga-slave }" >&"$slaves_file"
                    started=$((started + 1))
                fi ;;
            'ga-reached '*) printf '%s\n' "${line#ga-reached }" >"$directory/reached" ;;
            'ga-contained '*) contained=${line#ga-contained }; printf '%s\n' "$contained" >"$directory/contained" ;;
            'ga-result '*) result=${line#ga-result }; break ;;
        esac
    done
    # Once the machine has given its verdict, or gone silent, its connection has nothing more to say: a
    # process that the login shell left can hold it open.
    if [ -n "$result" ] || [ -n "$silent" ]; then kill "$ssh_pid" 2>/dev/null; fi
    wait "$ssh_pid" || status=$?
    exec {answer}<&- {slaves_file}>&-
    case $status:$result:$silent in
        *:started:)
            echo started >"$directory/result"
            if [ "$contained" = yes ]; then
                printf '%s: started %s\n' "$machine" "$(counted "$started" slave)"
            else
                printf '%s: started %s, uncontained (unshare is missing or refused there)\n' "$machine" \
                    "$(counted "$started" slave)"
            fi
            return 0 ;;
        *:*:yes) reason="went silent for CONNECT_TIMEOUT ($CONNECT_TIMEOUT s) after $(counted "$started" slave)" ;;
        255:*) reason=$(ssh_failure "$status" "$directory/ssh.log") ;;
        *:no-directory:) reason="no directory $REMOTE_DIRECTORY there (REMOTE_DIRECTORY)" ;;
        *:no-log-directory:) reason="cannot write the slaves' logs in $REMOTE_DIRECTORY/runs there" ;;
        *:no-setsid:) reason="setsid (util-linux) is missing there" ;;
        *) reason="its shell ended with status $status after starting $(counted "$started" slave)" ;;
    esac
    printf '%s\n' "$reason" >"$directory/result"
    printf '%s: not started: %s\n' "$machine" "$reason"
    return 1
}
