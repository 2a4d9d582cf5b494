# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034,SC2154 # shares its variables with the scripts and the common module
# The ssh engine (ENGINE=ssh, the default) of the scripts, which load it through load_engine: GNU parallel
# runs one OpenSSH ssh per machine, FANOUT at once, and each machine's own shell reads its script on its
# standard input. What a machine starts is recorded there, in REMOTE_DIRECTORY/runs/RUN_ID/machines/NAME/logs/,
# before the machine reports it, and here as soon as the report arrives. Every engine defines the same
# settings, tools and engine_* functions.

engine_settings=(SSH_CONFIG CONNECT_TIMEOUT FANOUT MACHINE_TIMEOUT CONTROL_DIRECTORY)
engine_tools=(parallel:parallel ssh:openssh-client)

# The engine's settings, wherever they were read from; ends the script on a bad one. A directory of shared
# connections that is no longer this user's alone is not used.
engine_check_settings() { # where
    local name
    for name in CONNECT_TIMEOUT FANOUT MACHINE_TIMEOUT; do check_count_setting "$name" "$1"; done
    if [ -n "$SSH_CONFIG" ] && [ ! -r "$SSH_CONFIG" ]; then
        fail "SSH_CONFIG $1 names $SSH_CONFIG, which cannot be read"
    fi
    check_control_directory
}

# Whether the name can be a machine of a launch; when not, name_problem says why.
engine_takes_name() { # name
    is_machine_name "$1" && return 0
    name_problem="not a host name (optionally user@host)"
    return 1
}

# Before a launch records its settings: the directory of the run's shared connections.
engine_prepare_launch() {
    [ "$PLAN_ONLY" = yes ] || CONTROL_DIRECTORY=$(new_control_directory)
}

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

# When parallel itself failed: says so in one line, "engine: ..." with its own words, and sets engine_said
# to them; else engine_said is empty.
report_engine_failure() { # parallel-status engine-log
    engine_said=$(grep -v -e '^$' "$2" 2>/dev/null | head -n 1)
    if [ "$1" -gt 101 ] || { [ "$1" -ne 0 ] && [ -n "$engine_said" ]; }; then
        engine_said="GNU parallel failed (status $1)${engine_said:+: $engine_said}"
        printf 'engine: %s\n' "$engine_said"
    else
        engine_said=''
    fi
}

# The script that every machine's shell reads on its standard input, after the line that names the machine:
# every value arrives quoted for it. It reports "ga-reached TIME", "ga-contained yes|no", "ga-slave INDEX
# ID START" for each slave as soon as it is recorded there, then "ga-result started" or why not: ID is the
# unshare that holds a contained slave's namespace (which needs no session of its own, and so no setsid), or
# else the wrapper, which leads a session and process group of its own. It records itself as "PID START" in
# LOGS/launching, so that a stop can end it when its launch is gone. GA_LAUNCH_SLAVES chooses the slaves:
# "all" (1 to GA_SLAVES) or "failed" (those whose end record says that they exited with a status other than 0
# or were killed), for a retry; the files of a slave's earlier attempt K are kept in LOGS/attempt-K/. The
# machine's boot time goes to LOGS/clock, for the wrappers.
remote_launch_script() {
    local name
    echo 'set -u'
    for name in GA_MASTER_HOST GA_SLAVES GA_DELAY GA_SLAVE_MINUTES GA_RUN_ID GA_LAUNCH_SLAVES; do
        printf '%s=%s\n' "$name" "$(sh_quote "${!name}")"
    done
    printf 'slave_command=%s\ndirectory=%s\nwrapper=%s\n' "$(sh_quote "$SLAVE_COMMAND")" \
        "$(sh_quote "$REMOTE_DIRECTORY")" "$(sh_quote "$slave_wrapper_script")"
    printf '%s\n' "$clock_script"
    # shellcheck disable=SC2016 # expanded by the machine's shell
    echo '
export GA_MASTER_HOST GA_MACHINE GA_SLAVES GA_DELAY GA_SLAVE_MINUTES GA_RUN_ID
echo "ga-reached $reached"
cd "$directory" 2>/dev/null || { echo "ga-result no-directory"; exit 0; }
logs=$PWD/runs/$GA_RUN_ID/machines/$GA_MACHINE/logs
mkdir -p "$logs" 2>/dev/null && : >>"$logs/groups" 2>/dev/null || { echo "ga-result no-log-directory"; exit 0; }
[ -z "$boot" ] || echo "$boot" >"$logs/clock" 2>/dev/null
command -v setsid >/dev/null 2>&1 || { echo "ga-result no-setsid"; exit 0; }'
    printf '%s\n' "$containment_script" "$slave_attempt_functions"
    # shellcheck disable=SC2016 # expanded by the machine's shell
    echo 'echo "ga-contained $contained"
# A stop that finds this shell still starting slaves, its launch gone, ends it: it stops after recording the
# slave it is starting.
read -r stat <"/proc/$$/stat"
set -- ${stat##*) }
echo "$$ ${20}" >"$logs/launching"
cancelled=
trap "cancelled=yes" TERM
# The earlier starts of a slave are in the record only when it held some before this launch.
[ -s "$logs/groups" ] && earlier_starts=$logs/groups || earlier_starts=/dev/null
index=0 position=0
while [ "$index" -lt "$GA_SLAVES" ] && [ -z "$cancelled" ]; do
    index=$((index + 1))
    [ "$GA_LAUNCH_SLAVES" = all ] || failed "$index" || continue
    keep_earlier_attempt "$index" "$earlier_starts"
    GA_SLAVE_INDEX=$index ${contain:-setsid} sh -c "$wrapper" ga-slave "$((position * GA_DELAY))" \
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
    local answer ssh_pid slaves_file started=0 wait_seconds=$((2 * CONNECT_TIMEOUT)) contained='' quoted
    sh_quote_into quoted "$machine"
    printf 'GA_MACHINE=%s\n%s\n' "$quoted" "$GA_LAUNCH_REMOTE_SCRIPT" >"$directory/remote.sh"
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
        *:started:) reason=started ;;
        # The machine's verdict holds, whatever ssh's status once it was ended.
        *:no-directory:) reason="no directory $REMOTE_DIRECTORY there (REMOTE_DIRECTORY)" ;;
        *:no-log-directory:) reason="cannot write the slaves' logs in $REMOTE_DIRECTORY/runs there" ;;
        *:no-setsid:) reason="setsid (util-linux) is missing there" ;;
        *:cancelled:) reason="a stop ended the launch there after $(counted "$started" slave)" ;;
        *:*:yes) reason="went silent for CONNECT_TIMEOUT ($CONNECT_TIMEOUT s) after $(counted "$started" slave)" ;;
        255::) reason=$(ssh_failure "$status" "$directory/ssh.log") ;;
        *) reason="its shell ended with status $status after starting $(counted "$started" slave)" ;;
    esac
    record_verdict "$directory" "$machine" "$reason" "$started" "$contained"
}

# Starts the slaves of the run in run_directory (GA_MASTER_HOST, GA_SLAVES, GA_DELAY, GA_SLAVE_MINUTES and
# GA_RUN_ID set) on every machine of the NUL-terminated list: "all" of them, or the "failed" ones, for a
# retry. Prints a line per machine that answered and records its result; sets engine_said when the engine
# itself failed. The engine's own logs are named with the prefix ("" for a launch, "retry-").
engine_start_machines() { # names-file all|failed log-prefix
    local names=() directories=() name
    # Every machine's directory of the record, with one mkdir, not one in each machine's job.
    mapfile -d '' -t names <"$1"
    for name in "${names[@]}"; do directories+=("$run_directory/machines/$name"); done
    [ ${#directories[@]} -eq 0 ] || mkdir -p -- "${directories[@]}"
    GA_LAUNCH_SLAVES=$2
    GA_LAUNCH_RUN_DIRECTORY=$run_directory
    GA_LAUNCH_REMOTE_SCRIPT=$(remote_launch_script)
    export GA_SLAVES GA_LAUNCH_RUN_DIRECTORY GA_LAUNCH_REMOTE_SCRIPT
    export SLAVE_COMMAND REMOTE_DIRECTORY SSH_CONFIG CONNECT_TIMEOUT PLAN_ONLY CONTROL_DIRECTORY
    export -f reach_machine record_verdict sh_quote_into set_ssh_command ssh_failure counted
    for_each_machine reach_machine "$1" "$run_directory/${3}joblog" "$run_directory/${3}engine.log" </dev/null
    report_engine_failure "$?" "$run_directory/${3}engine.log"
}

# One machine of a stop: the recorded slaves, ended there; the machine's answer in
# runs/RUN_ID/machines/NAME/stop-answer.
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
    print_stop_answer "$machine" "$directory/stop-answer"
}

# Stops the slaves of the run in run_directory on every machine of the NUL-terminated list, closing the
# run's shared connections to them when asked. Each machine's answer goes to its stop-answer ("ga-stopped
# INDEX", "ga-gone INDEX", "ga-done" once it is done), a line per machine is printed, and engine_said is set
# when the engine itself failed.
engine_stop_machines() { # names-file close:yes|no
    GA_STOP_RUN_DIRECTORY=$run_directory GA_STOP_RUN_ID=$run_id GA_STOP_GROUPS_SCRIPT=$stop_groups_script
    GA_STOP_CLOSE=$2
    # shellcheck disable=SC2090 # the script is text for the machines, not words here
    export GA_STOP_RUN_DIRECTORY GA_STOP_RUN_ID GA_STOP_GROUPS_SCRIPT GA_STOP_CLOSE SSH_CONFIG CONNECT_TIMEOUT
    export REMOTE_DIRECTORY CONTROL_DIRECTORY
    export -f stop_machine print_stop_answer sh_quote sh_quote_into set_ssh_command ssh_failure counted \
        close_connection
    for_each_machine stop_machine "$1" "$run_directory/stop-joblog" "$run_directory/stop-engine.log" </dev/null
    report_engine_failure "$?" "$run_directory/stop-engine.log"
}

# After a stop that ended the whole run: every connection was closed; a socket left by one that died with
# its process goes too.
engine_stop_finished() {
    [ -n "$CONTROL_DIRECTORY" ] || return 0
    find "$CONTROL_DIRECTORY" -mindepth 1 -maxdepth 1 -type s -delete 2>/dev/null
    rmdir "$CONTROL_DIRECTORY" 2>/dev/null
    return 0
}

# Asks every started machine of the run, at once, what became of its slaves: its answer ("ga-state" lines,
# then "ga-done") in NAME.answer of the answers directory, and what went wrong in NAME.failure.
# A status is polled often: a machine costs this computer its timeout and ssh and no shell of its own (the
# reads and the quoting are this shell's), FANOUT at once, each bounded by MACHINE_TIMEOUT.
engine_ask_machines() { # run-directory answers-directory
    local machine result jobs=0 groups logs quoted_groups quoted_logs finished pid line answered
    local -A machine_of=() status_of=()
    set_ssh_command
    while IFS= read -r machine; do
        machine_result "$1" "$machine"
        [ "$result" = started ] || continue
        groups=''
        IFS= read -r -d '' groups <"$1/machines/$machine/slaves"
        logs=$REMOTE_DIRECTORY/runs/${1##*/}/machines/$machine/logs
        sh_quote_into quoted_groups "$groups"
        sh_quote_into quoted_logs "$logs"
        timeout "$MACHINE_TIMEOUT" "${ssh_command[@]}" -- "$machine" 'exec sh -s' >"$2/$machine.answer" \
            2>"$2/$machine.ssh" <<<"groups=$quoted_groups
logs=$quoted_logs
$slave_state_script" &
        machine_of[$!]=$machine
        jobs=$((jobs + 1))
        # At most FANOUT at once. wait -n reports only a job that ends while it waits (one that ended before,
        # while this shell was busy, is never reported, and then none may be left to wait for); each job's
        # status is taken below, by its id, which keeps it.
        if [ "$jobs" -ge "$FANOUT" ]; then
            finished=''
            wait -n -p finished
            if [ -n "$finished" ]; then jobs=$((jobs - 1)); else jobs=0; fi
        fi
    done <"$1/machine-list"
    for pid in "${!machine_of[@]}"; do
        wait "$pid"
        status_of[${machine_of[$pid]}]=$?
    done
    for machine in "${!status_of[@]}"; do
        answered=''
        while IFS= read -r line; do [ "$line" != ga-done ] || answered=yes; done <"$2/$machine.answer"
        if [ "${status_of[$machine]}" -eq 124 ]; then
            echo "no answer within MACHINE_TIMEOUT ($MACHINE_TIMEOUT s)" >"$2/$machine.failure"
        elif [ "${status_of[$machine]}" -ne 0 ] || [ -z "$answered" ]; then
            ssh_failure "${status_of[$machine]}" "$2/$machine.ssh" >"$2/$machine.failure"
        fi
    done
}

# One machine of a collect: its logs as a tar stream, checked, then unpacked into the record.
# shellcheck disable=SC2317 # run by parallel
collect_machine() { # machine
    local machine=$1 directory=$GA_COLLECT_RUN_DIRECTORY/machines/$1 status=0 logs
    logs=$REMOTE_DIRECTORY/runs/$GA_COLLECT_RUN_ID/machines/$machine/logs
    set_ssh_command
    "${ssh_command[@]}" -- "$machine" "cd $(sh_quote "$logs") && tar -cf - ." >"$directory/logs.tar" \
        2>"$directory/collect-ssh.log" || status=$?
    if [ "$status" -eq 255 ]; then
        printf '%s: not copied: %s\n' "$machine" "$(ssh_failure "$status" "$directory/collect-ssh.log")"
        return 1
    elif [ "$status" -ne 0 ]; then
        printf '%s: not copied: no logs of the run there (%s)\n' "$machine" \
            "$(tail -n 1 "$directory/collect-ssh.log" | tr -d '\r')"
        return 1
    fi
    unpack_logs "$machine" "$directory"
}

# Copies the logs of the run in run_directory from every machine of the NUL-terminated list into the
# record, a line per machine; status 1 when any could not be copied.
engine_collect_machines() { # names-file
    GA_COLLECT_RUN_DIRECTORY=$run_directory GA_COLLECT_RUN_ID=$run_id
    export GA_COLLECT_RUN_DIRECTORY GA_COLLECT_RUN_ID SSH_CONFIG CONNECT_TIMEOUT REMOTE_DIRECTORY CONTROL_DIRECTORY
    export -f collect_machine unpack_logs sh_quote sh_quote_into set_ssh_command ssh_failure counted
    for_each_machine collect_machine "$1" "$run_directory/collect-joblog" "$run_directory/collect-engine.log" \
        </dev/null
    local status=$?
    report_engine_failure "$status" "$run_directory/collect-engine.log"
    [ "$status" -eq 0 ]
}