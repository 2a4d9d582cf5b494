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
        *) echo "ssh: ${said#ssh: }" ;;
    esac
}

# ssh as the engine runs it, in the array ssh_command: never a prompt, a bounded wait for the connection. With
# CONTROL_DIRECTORY, the first connection to a machine stays open (ControlPersist, 10 minutes once idle) and
# later ones go through it; a connection whose machine stopped answering ends within 15 s (ServerAlive).
set_ssh_command() {
    ssh_command=(ssh -T -o BatchMode=yes -o "ConnectTimeout=$CONNECT_TIMEOUT" -o ServerAliveInterval=5
        -o ServerAliveCountMax=3)
    if [ -n "${CONTROL_DIRECTORY:-}" ]; then
        ssh_command+=(-o ControlMaster=auto -o "ControlPath=$CONTROL_DIRECTORY/%C" -o ControlPersist=600)
    fi
    if [ -n "$SSH_CONFIG" ]; then ssh_command+=(-F "$SSH_CONFIG"); fi
}

# A new private directory for the run's shared ssh connections, in this user's own directory of them (one
# for every run, whatever experiment it belongs to); nothing when none can be had: the connections are then
# not shared. A socket's path (the directory, "/", 40 bytes of %C and the 17 that ssh adds while it makes the
# socket) must fit in 107 bytes, so the directory may have at most 49.
new_control_directory() {
    local user base
    user=ga-launcher-$(id -u)
    base=${XDG_RUNTIME_DIR:-/tmp}/$user
    [ -d "${base%/*}" ] && [ $((${#base} + 9)) -le 49 ] || base=/tmp/$user
    [ -d "$base" ] || mkdir -m 0700 "$base" 2>/dev/null
    CONTROL_DIRECTORY=$(mktemp -d "$base/XXXXXXXX" 2>/dev/null) || return 1
    # The directories of runs whose connections have all closed (ControlPersist ended them) go.
    find "$base" -mindepth 1 -maxdepth 1 -type d -empty -mmin +15 -delete 2>/dev/null
    check_control_directory
    [ -n "$CONTROL_DIRECTORY" ] && printf '%s' "$CONTROL_DIRECTORY"
}

# Keeps CONTROL_DIRECTORY while the directory that holds it is this user's alone, making it when it is
# missing; else it is emptied, and no connection is shared.
check_control_directory() {
    local base=${CONTROL_DIRECTORY%/*}
    if [ -z "$CONTROL_DIRECTORY" ] || [ ! -O "$base" ] || [ "$(stat -c %a "$base" 2>/dev/null)" != 700 ] ||
        ! mkdir -p "$CONTROL_DIRECTORY" 2>/dev/null; then
        CONTROL_DIRECTORY=''
    fi
}

# Closes the run's shared connection to the machine, if one is open.
close_connection() { # machine
    [ -n "${CONTROL_DIRECTORY:-}" ] || return 0
    set_ssh_command
    "${ssh_command[@]}" -O exit -- "$1" >/dev/null 2>&1
    return 0
}

# Runs the function once for every NUL-terminated name in the file, at most FANOUT at once, with the name as
# its one argument; the function must be exported, with what it uses. A job still running after
# MACHINE_TIMEOUT is ended. The PARALLEL variable and the config files of the user's own use of parallel change
# nothing here. parallel's record of every job goes to the job log, its own complaints to the engine log; its
# exit status is parallel's.
for_each_machine() { # function names-file job-log engine-log
    local private_home=${3%/*}/.parallel
    mkdir -p "$private_home" || return 255
    PARALLEL_HOME="$private_home" PARALLEL_SHELL="$BASH" parallel --plain --will-cite --null \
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
#   sh -c WRAPPER ga-slave DELAY MINUTES COMMAND LOGS INDEX CONTAINED
# It waits out the slave's DELAY (a stop then ends it before the slave starts), then runs the slave. SIGTERM (a
# stop) and the time limit send SIGTERM to every process of the slave, and SIGKILL 10 s later to what is
# left; when the slave ends by itself, what it left gets the same. It records the slave's start in
# LOGS/slave-INDEX.started (its time of change is the start) and its end in LOGS/slave-INDEX.end: status=,
# how= (exited, time-limit, stopped or killed, with signal=) and ended= (seconds since the epoch).
# The time limit is a process group of its own, which ignores SIGTERM: it signals the wrapper when the
# limit is reached and kills the slave 10 s later; it is ended as a group, by SIGKILL, which no helper can
# miss by being too new to have set up its handler. A contained slave that a stop ends gets its SIGKILL from
# the stop, which kills the namespace 10 s after its SIGTERM.
# shellcheck disable=SC2016 # expanded where it runs
slave_wrapper_script='
delay=$1 minutes=$2 command=$3 logs=$4 index=$5 contained=$6
how= signal= timer= slave= status= ended= signalled=
# Contained, the slave is every other process of the namespace, which its own /proc lists: cheaper than kill
# -1, which looks at every process of the computer.
slave_processes() { # sets processes to their ids
    processes=
    for entry in /proc/[0-9]*; do
        [ "$entry" = /proc/1 ] || ! running "${entry#/proc/}" || processes="$processes ${entry#/proc/}"
    done
}
signal_slave() {
    if [ "$contained" = yes ]; then
        slave_processes
        [ -z "$processes" ] || kill -s "$1" $processes 2>/dev/null
    else
        kill -s "$1" -- "-$slave" 2>/dev/null
    fi
}
running() { # pid: there and not ended (a process that ended is a zombie until it is waited for)
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    set -- ${stat##*) }
    [ "$1" != Z ]
}
# Whether the process of the slave itself has ended, its status known: the last wait reaped it, or this does.
slave_ended() {
    [ -z "$ended" ] || return 0
    if [ -e "/proc/$slave" ]; then
        running "$slave" && return 1
        wait "$slave"
        status=$?
    fi
    ended=yes
}
# A stop or the time limit: SIGTERM to every process of the slave, at once, whatever the wrapper is doing.
end_slave() { # how
    [ -n "$how" ] || how=$1
    [ -n "$signalled" ] || { signal_slave TERM; signalled=yes; }
}
slave_left() {
    if [ "$contained" = yes ]; then slave_processes && [ -n "$processes" ]; else kill -s 0 -- "-$slave" 2>/dev/null; fi
}
record_end() { # status
    printf "status=%s\nhow=%s\n%sended=%s\n" "$1" "${how:-exited}" "${signal:+signal=$signal
}" "$(date +%s)" >"$logs/slave-$index.end"
}
trap "how=stopped" TERM
if [ "$delay" -gt 0 ]; then
    sleep "$delay" &
    waiter=$!
    wait "$waiter"
    kill "$waiter" 2>/dev/null
fi
if [ -n "$how" ]; then
    record_end ""
    exit 0
fi
trap "end_slave stopped" TERM
trap "end_slave time-limit" USR1
: >"$logs/slave-$index.started"
setsid sh -c "$command" ga-slave &
slave=$!
if [ "$minutes" -gt 0 ]; then
    if [ "$contained" = yes ]; then target=-1; else target=-$slave; fi
    setsid sh -c "trap \"\" TERM; sleep \"\$1\" && kill -s USR1 \"\$2\" && sleep 10 && kill -s KILL -- \"\$3\"" \
        ga-slave-limit "$((minutes * 60))" "$$" "$target" &
    timer=$!
fi
while :; do
    wait "$slave"
    status=$?
    slave_ended && break
    [ -z "$how" ] || break
done
# Contained, a slave that a stop or its limit ends gets its SIGKILL from the stop or the limit.
if [ "$contained" = yes ]; then
    until slave_ended; do
        wait "$slave"
        status=$?
    done
fi
if [ -n "$timer" ]; then kill -s KILL -- "-$timer" 2>/dev/null || kill -s KILL "$timer" 2>/dev/null; fi
# What is left: an uncontained slave still ending, or what a slave left behind when it ended by itself.
tries=0
while :; do
    slave_ended
    slave_left || break
    [ -n "$signalled" ] || { signal_slave TERM; signalled=yes; }
    [ "$tries" -lt 100 ] || signal_slave KILL
    sleep 0.1
    tries=$((tries + 1))
done
if [ -z "$how" ] && [ "$status" -gt 128 ]; then how=killed signal=$((status - 128)); fi
record_end "$status"
exit "$status"
'

# The script that every machine's shell reads on its standard input, after the line that names the machine:
# every value arrives quoted for it. It reports "ga-reached TIME", "ga-contained yes|no", "ga-slave INDEX
# GROUP START" for each slave as soon as it is recorded there, then "ga-result started" or why not. It records
# itself as "PID START" in LOGS/launching, so that a stop can end it when its launch is gone. GA_LAUNCH_SLAVES
# chooses the slaves: "all" (1 to GA_SLAVES) or "failed" (those whose end record says that they exited with a
# status other than 0 or were killed), for a retry; the files of a slave's earlier attempt K are kept in
# LOGS/attempt-K/.
remote_launch_script() {
    local name
    echo 'set -u'
    for name in GA_MASTER_HOST GA_SLAVES GA_DELAY GA_SLAVE_MINUTES GA_RUN_ID GA_LAUNCH_SLAVES; do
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
# A stop that finds this shell still starting slaves, its launch gone, ends it: it stops after recording the
# slave it is starting.
read -r stat <"/proc/$$/stat"
set -- ${stat##*) }
echo "$$ ${20}" >"$logs/launching"
cancelled=
trap "cancelled=yes" TERM
# Whether slave INDEX ended by a failure: a status other than 0, or a signal.
failed() { # index
    [ -e "$logs/slave-$1.end" ] || return 1
    end_status= end_how=
    while IFS== read -r name value; do
        case $name in status) end_status=$value ;; how) end_how=$value ;; esac
    done <"$logs/slave-$1.end"
    [ "$end_how" = killed ] || { [ "$end_how" = exited ] && [ "$end_status" != 0 ]; }
}
# How many times slave INDEX was started here before.
attempts() { # index
    count=0
    while read -r recorded rest; do [ "$recorded" != "$1" ] || count=$((count + 1)); done <"$logs/groups"
    echo "$count"
}
index=0 position=0
while [ "$index" -lt "$GA_SLAVES" ] && [ -z "$cancelled" ]; do
    index=$((index + 1))
    [ "$GA_LAUNCH_SLAVES" = all ] || failed "$index" || continue
    earlier=$(attempts "$index")
    if [ "$earlier" -gt 0 ]; then
        mkdir -p "$logs/attempt-$earlier" && mv -f "$logs/slave-$index".* "$logs/attempt-$earlier/" 2>/dev/null
    fi
    GA_SLAVE_INDEX=$index setsid $contain sh -c "$wrapper" ga-slave "$((position * GA_DELAY))" \
        "$GA_SLAVE_MINUTES" "$slave_command" "$logs" "$index" "$contained" </dev/null >"$logs/slave-$index.log" 2>&1 &
    read -r stat <"/proc/$!/stat"
    set -- ${stat##*) }
    echo "$index $! ${20}" >>"$logs/groups"
    echo "ga-slave $index $! ${20}"
    position=$((position + 1))
done
[ -z "$cancelled" ] || { echo "ga-result cancelled"; exit 0; }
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
        # read's status above 128: nothing arrived in time.
        IFS= read -r -t "$wait_seconds" -u "$answer" line || { [ $? -le 128 ] || silent=yes; break; }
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
        # The machine's verdict holds, whatever ssh's status once it was ended.
        *:no-directory:) reason="no directory $REMOTE_DIRECTORY there (REMOTE_DIRECTORY)" ;;
        *:no-log-directory:) reason="cannot write the slaves' logs in $REMOTE_DIRECTORY/runs there" ;;
        *:no-setsid:) reason="setsid (util-linux) is missing there" ;;
        *:cancelled:) reason="a stop ended the launch there after $(counted "$started" slave)" ;;
        *:*:yes) reason="went silent for CONNECT_TIMEOUT ($CONNECT_TIMEOUT s) after $(counted "$started" slave)" ;;
        255::) reason=$(ssh_failure "$status" "$directory/ssh.log") ;;
        *) reason="its shell ended with status $status after starting $(counted "$started" slave)" ;;
    esac
    # Slaves that started before the failure run on: the record holds them for a stop.
    if [ "$started" -gt 0 ] && [[ $reason != *" after "* ]]; then
        reason="$reason, after $(counted "$started" slave) had started"
    fi
    printf '%s\n' "$reason" >"$directory/result"
    printf '%s: not started: %s\n' "$machine" "$reason"
    return 1
}
