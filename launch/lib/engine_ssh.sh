# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034,SC2154 # shares its variables with the other modules
# Runs here: the ssh engine (ENGINE=ssh, the default), which load_engine (lib/settings.sh) sources. GNU
# parallel runs lib/job.sh once per machine, FANOUT at once: one OpenSSH ssh, whose remote shell reads its
# script (of remote/) on its standard input. What a machine starts is recorded there, in
# REMOTE_DIRECTORY/runs/RUN_ID/machines/NAME/logs/, before the machine reports it, and here as soon as the
# report arrives. Every engine defines the same settings, tools and engine_* functions.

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

# A destination that ssh takes from an ssh_config alias, a host name or an address, optionally after a user
# name and "@": nothing that ssh could read as an option, a list of hosts or a URI, nothing that a shell or
# a host list treats specially.
is_machine_name() { # name
    local LC_ALL=C host=${1#*@} user=
    if [[ $1 == *@* ]]; then
        user=${1%%@*}
        [[ $user =~ ^[A-Za-z0-9_][A-Za-z0-9._-]*$ ]] || return 1
    fi
    [[ ${#host} -le 253 ]] || return 1
    # An IPv6 address, with its zone (the interface) after %.
    [[ $host =~ ^[0-9A-Fa-f]*:[0-9A-Fa-f:.]*(%[A-Za-z0-9_.-]+)?$ ]] && return 0
    [[ $host =~ ^[A-Za-z0-9_]([A-Za-z0-9_.-]*[A-Za-z0-9_])?\.?$ ]] && [[ $host != *..* ]]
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

# What a failed ssh to the machine said, in a few words. A host key that is not known yet gets the command that
# accepts it, once checked; one that changed gets none.
ssh_failure() { # ssh-status ssh-log machine
    local said config=''
    said=$(tr -d '\r' <"$2" 2>/dev/null | grep -v -e '^Warning: Permanently added' -e '^Control socket connect' |
        tail -n 1)
    case $said in
        *'Could not resolve hostname'*) echo "unknown host name" ;;
        *'Connection refused'*) echo "connection refused (no SSH server)" ;;
        *'timed out'*) echo "no answer within CONNECT_TIMEOUT ($CONNECT_TIMEOUT s)" ;;
        *'No route to host'* | *'Network is unreachable'*) echo "unreachable (no route to the machine)" ;;
        *'Permission denied'*) echo "login refused (no key accepted)" ;;
        *'Host key verification failed'*)
            if grep -q -e 'REMOTE HOST IDENTIFICATION HAS CHANGED' -e 'has changed and you have requested strict' \
                -e 'REVOKED HOST KEY' "$2" 2>/dev/null; then
                echo "host key changed: it is not the one that known_hosts holds for the machine; find out why" \
                    "before you trust the machine again"
            else
                if [ -n "$SSH_CONFIG" ]; then
                    config=$SSH_CONFIG
                    [[ $config =~ ^[A-Za-z0-9._/@:%+=,-]+$ ]] || config=$(quoted "$config")
                    config="-F $config "
                fi
                echo "host key unknown: check the machine's key, then accept it once with ssh" \
                    "${config}-o StrictHostKeyChecking=accept-new $(shown "$3") true"
            fi
            ;;
        '') echo "ssh ended with status $1" ;;
        *) echo "ssh: ${said#ssh: }" ;;
    esac
}

# Whether the machine's answer so far ends with its "ga-done" line: it has said all.
answer_is_done() { # answer-file
    local answer_line answer_last=''
    while IFS= read -r answer_line; do answer_last=$answer_line; done <"$1"
    [ "$answer_last" = ga-done ]
} 2>/dev/null

# Whether a failed ssh may pass when tried again a moment later: status 255, nothing came back, and the
# connection was reset or closed before a login (sshd refuses connections beyond its MaxStartups so), or the
# shared connection that it went through had just ended.
transient_ssh_failure() { # ssh-status ssh-log answer-file
    [ "$1" -eq 255 ] && [ ! -s "$3" ] || return 1
    grep -q -E 'Connection (reset|closed)|kex_exchange_identification|mux_client' "$2" 2>/dev/null
}

# ssh as the engine runs it, in the array ssh_command: never a prompt, a bounded wait for the connection. With
# CONTROL_DIRECTORY, connections to a machine are shared: with "auto" (a launch) the first one stays open
# (ControlPersist, 10 minutes once idle) and later ones go through it; with "no" (a stop, status, retry or
# collect) an open one is used, and when there is none the ssh makes its own, so that scripts that run at once
# never contend for a socket. A connection whose machine stopped answering ends within 15 s (ServerAlive).
set_ssh_command() { # auto|no
    ssh_command=(ssh -T -o BatchMode=yes -o "ConnectTimeout=$CONNECT_TIMEOUT" -o ServerAliveInterval=5
        -o ServerAliveCountMax=3)
    if [ -n "${CONTROL_DIRECTORY:-}" ]; then
        ssh_command+=(-o "ControlMaster=${1:-no}" -o "ControlPath=$CONTROL_DIRECTORY/%C")
        [ "${1:-no}" = no ] || ssh_command+=(-o ControlPersist=600)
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

# Closes the run's shared connections to the machines named, if open, all at once: once every machine's stop is
# done, as aliases of one machine share one connection.
close_connections() { # machine...
    local machine
    [ -n "${CONTROL_DIRECTORY:-}" ] || return 0
    set_ssh_command
    for machine in "$@"; do
        "${ssh_command[@]}" -O exit -- "$machine" >/dev/null 2>&1 9>&- &
    done
    wait
}

# Runs lib/job.sh with the job's function (reach_machine, stop_machine or collect_machine) once for every
# NUL-terminated name in the file, at most FANOUT at once, with the name as its one argument: parallel's own
# shell (bash) sources it, which costs no second shell. What the job needs comes in exported values, among
# them the program that started the engine (GA_LAUNCH_PID and GA_LAUNCH_START), whose end a launch's job
# notices. parallel and its jobs keep the run's lock (file descriptor 9) with the program, so that a stop
# waits for them even when the program was killed; no ssh keeps it. A job ends itself within MACHINE_TIMEOUT;
# one still running well after that is ended by parallel. The PARALLEL variable and the config files of the
# user's own use of parallel change nothing here. parallel's record of every job goes to the job log, its own
# complaints to the engine log; its exit status is parallel's. The program waits for it in the background, so
# that its traps (a launch's, for an interrupt) run at once: the jobs of a program that has ended end too.
for_each_machine() { # function names-file job-log engine-log
    local private_home=${3%/*}/.parallel engine
    mkdir -p "$private_home" || return 255
    process_stat "$$"
    # shellcheck disable=SC2016 # expanded by the job's shell
    GA_LAUNCH_JOB=$lib_directory/job.sh GA_LAUNCH_PROGRAM=$program GA_LAUNCH_RUN_DIRECTORY=$run_directory \
        GA_LAUNCH_PID=$$ GA_LAUNCH_START=$process_start \
        PARALLEL_HOME="$private_home" PARALLEL_SHELL="$BASH" parallel --plain --will-cite --null \
        --no-run-if-empty --jobs "$FANOUT" --timeout "$((MACHINE_TIMEOUT + 2 * CONNECT_TIMEOUT + 30))" \
        --joblog "$3" --arg-file "$2" '. "$GA_LAUNCH_JOB"' "$1" {} 2>"$4" &
    engine=$!
    wait "$engine"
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

# Starts the slaves of the run in run_directory (GA_MASTER_HOST, GA_SLAVES, GA_DELAY, GA_SLAVE_MINUTES and
# GA_RUN_ID set) on every machine of the NUL-terminated list: "all" of them, or the "failed" ones, for a
# retry; the machine itself tells which of them its record does not hold, or holds as failed (see
# remote/launch.sh). Prints a line per machine that answered and records its result; sets engine_said when the
# engine itself failed. The engine's own files are named with the prefix ("" for a launch, "retry-"): among them
# remote.sh, the script that every machine's shell reads after its GA_MACHINE (remote/launch.sh after its
# values, quoted for it). A launch opens the connections that the run's later scripts share.
engine_start_machines() { # names-file all|failed log-prefix
    local names=() directories=() name wrapper
    # Every machine's directory of the record, with one mkdir, not one in each machine's job.
    mapfile -d '' -t names <"$1"
    for name in "${names[@]}"; do directories+=("$run_directory/machines/$name"); done
    record_directories "${directories[@]}"
    remote_script_into wrapper -- proc slave
    remote_script_into GA_LAUNCH_REMOTE_SCRIPT "GA_MASTER_HOST=$GA_MASTER_HOST" "GA_SLAVES=$GA_SLAVES" \
        "GA_DELAY=$GA_DELAY" "GA_SLAVE_MINUTES=$GA_SLAVE_MINUTES" "GA_RUN_ID=$GA_RUN_ID" "GA_LAUNCH_SLAVES=$2" \
        "slave_command=$SLAVE_COMMAND" "directory=$REMOTE_DIRECTORY" "wrapper=$wrapper" -- \
        proc clock contain attempts record launch
    [ "$PLAN_ONLY" = yes ] || record_file "$run_directory/${3}remote.sh" '%s' "$GA_LAUNCH_REMOTE_SCRIPT"
    GA_LAUNCH_MASTERS=no GA_LAUNCH_SLAVES=$2
    [ -n "$3" ] || GA_LAUNCH_MASTERS=auto
    export GA_SLAVES GA_LAUNCH_REMOTE_SCRIPT GA_LAUNCH_MASTERS GA_LAUNCH_SLAVES
    export SLAVE_COMMAND REMOTE_DIRECTORY SSH_CONFIG CONNECT_TIMEOUT MACHINE_TIMEOUT PLAN_ONLY CONTROL_DIRECTORY
    for_each_machine reach_machine "$1" "$run_directory/${3}joblog" "$run_directory/${3}engine.log" </dev/null
    report_engine_failure "$?" "$run_directory/${3}engine.log"
}

# Stops the slaves of the run in run_directory on every machine of the NUL-terminated list, closing the
# run's shared connections to them when asked. Each machine's answer goes to its stop-answer ("ga-stopped
# INDEX", "ga-gone INDEX", "ga-done" once it is done), a line per machine is printed, and engine_said is set
# when the engine itself failed. The stop script that every machine's shell reads, after the values of its
# machine (remote/stop.sh), is recorded once, in stop.sh.
engine_stop_machines() { # names-file close:yes|no
    local names status
    remote_script_into GA_LAUNCH_STOP_SCRIPT -- proc record stop
    record_file "$run_directory/stop.sh" '%s' "$GA_LAUNCH_STOP_SCRIPT"
    export GA_LAUNCH_STOP_SCRIPT SSH_CONFIG CONNECT_TIMEOUT REMOTE_DIRECTORY CONTROL_DIRECTORY
    for_each_machine stop_machine "$1" "$run_directory/stop-joblog" "$run_directory/stop-engine.log" </dev/null
    status=$?
    if [ "$2" = yes ]; then
        mapfile -d '' -t names <"$1"
        close_connections "${names[@]}"
    fi
    report_engine_failure "$status" "$run_directory/stop-engine.log"
}

# After a stop that ended the whole run: every connection was closed; a socket left by one that died with
# its process goes too.
engine_stop_finished() {
    [ -n "$CONTROL_DIRECTORY" ] || return 0
    find "$CONTROL_DIRECTORY" -mindepth 1 -maxdepth 1 -type s -delete 2>/dev/null
    rmdir "$CONTROL_DIRECTORY" 2>/dev/null
    return 0
}

# Asks every machine of the run that may hold slaves, at once, what became of them (remote/state.sh): its answer
# ("ga-slave" and "ga-state" lines, then "ga-done") in NAME.answer of the answers directory, what went wrong
# in NAME.failure, and how many tries it took in NAME.tries when it took more than one (an ssh that failed
# before a login by a reset or closed connection is tried again 0.5 s later, and then 1 s later). Not asked: a
# machine that the launch never reached, or failed to reach before a login, and one that a stop forgot. A
# status is polled often: a machine costs this computer its ssh and no shell of its own (the reads and the
# quoting are this shell's), FANOUT at once, each bounded by MACHINE_TIMEOUT; a silent one costs
# CONNECT_TIMEOUT. An ssh whose machine has answered all is ended (SIGKILL, which a client of a shared
# connection cannot miss): a process that the login shell left may hold the session open. It takes no lock.
engine_ask_machines() { # run-directory answers-directory
    local machine jobs=0 slaves groups state pid index now sleeper status prelude answer
    local -a waiting=()
    local -A machine_of=() prelude_of=() tries_of=() due_of=() begun_of=() silent_of=() checked_of=()
    local -A answered_of=() late_of=()
    set_ssh_command no
    remote_script_into state -- proc record state
    while IFS= read -r machine; do
        machine_may_hold_slaves "$1" "$machine" || continue
        recorded_slaves_into slaves "$1" "$machine"
        printf -v groups '%s\n' "${slaves[@]}"
        remote_script_into prelude "groups=$groups" "logs=$REMOTE_DIRECTORY/runs/${1##*/}/machines/$machine/logs" --
        prelude_of[$machine]=$prelude
        waiting+=("$machine")
        tries_of[$machine]=0 due_of[$machine]=0
    done <"$1/machine-list"
    exec {sleeper}<> <(:)
    # One poll: starts what is due, at most FANOUT at once, and takes the status of every job that has ended, by
    # its id (bash's wait -n would lose a job that ended before it was called).
    while [ ${#waiting[@]} -gt 0 ] || [ "$jobs" -gt 0 ]; do
        now=${EPOCHREALTIME//[!0-9]/}
        for index in "${!waiting[@]}"; do
            [ "$jobs" -lt "$FANOUT" ] || break
            machine=${waiting[$index]}
            [ "${due_of[$machine]}" -le "$now" ] || continue
            unset 'waiting[index]'
            tries_of[$machine]=$((${tries_of[$machine]} + 1))
            "${ssh_command[@]}" -- "$machine" 'exec sh -s' >"$2/$machine.answer" 2>"$2/$machine.ssh" \
                <<<"${prelude_of[$machine]}$state" 9>&- &
            machine_of[$!]=$machine begun_of[$!]=$now checked_of[$!]=$now
            jobs=$((jobs + 1))
        done
        waiting=("${waiting[@]}")
        for pid in "${!machine_of[@]}"; do
            machine=${machine_of[$pid]}
            if kill -0 "$pid" 2>/dev/null; then
                if [ ! -s "$2/$machine.answer" ]; then
                    # Not a word within CONNECT_TIMEOUT, not even through a shared connection whose machine
                    # went silent since: the machine is given up.
                    if [ $((now - ${begun_of[$pid]})) -ge $((CONNECT_TIMEOUT * 1000000)) ]; then
                        silent_of[$machine]=yes
                        kill -s KILL "$pid" 2>/dev/null
                    fi
                elif [ $((now - ${checked_of[$pid]})) -ge 100000 ]; then
                    checked_of[$pid]=$now
                    if answer_is_done "$2/$machine.answer"; then
                        answered_of[$machine]=yes
                        kill -s KILL "$pid" 2>/dev/null
                    elif [ $((now - ${begun_of[$pid]})) -ge $((MACHINE_TIMEOUT * 1000000)) ]; then
                        late_of[$machine]=yes
                        kill -s KILL "$pid" 2>/dev/null
                    fi
                fi
                continue
            fi
            status=0
            wait "$pid" || status=$?
            unset 'machine_of[$pid]' 'begun_of[$pid]' 'checked_of[$pid]'
            jobs=$((jobs - 1))
            [ -z "${answered_of[$machine]:-}" ] || status=0
            if [ "$status" -ne 0 ] && [ "${tries_of[$machine]}" -lt 3 ] &&
                transient_ssh_failure "$status" "$2/$machine.ssh" "$2/$machine.answer"; then
                due_of[$machine]=$((${EPOCHREALTIME//[!0-9]/} + 500000 * ${tries_of[$machine]}))
                waiting+=("$machine")
                continue
            fi
            [ "${tries_of[$machine]}" -le 1 ] || echo "${tries_of[$machine]}" >"$2/$machine.tries"
            # The machine answered all once its answer ends with ga-done.
            answer=$(<"$2/$machine.answer")
            if [ -n "${silent_of[$machine]:-}" ]; then
                echo "no answer within CONNECT_TIMEOUT ($CONNECT_TIMEOUT s)" >"$2/$machine.failure"
            elif [ -n "${late_of[$machine]:-}" ]; then
                echo "no answer within MACHINE_TIMEOUT ($MACHINE_TIMEOUT s)" >"$2/$machine.failure"
            elif [ "$status" -ne 0 ] || [[ $answer != *ga-done ]]; then
                ssh_failure "$status" "$2/$machine.ssh" "$machine" >"$2/$machine.failure"
            fi
        done
        if [ ${#machine_of[@]} -gt 0 ] || [ ${#waiting[@]} -gt 0 ]; then read -r -t 0.005 -u "$sleeper" _; fi
    done 2>/dev/null # bash's word on each ssh that was killed
    exec {sleeper}<&-
}

# Copies the logs of the run in run_directory from every machine of the NUL-terminated list into the
# record, a line per machine; status 1 when any could not be copied.
engine_collect_machines() { # names-file
    export SSH_CONFIG CONNECT_TIMEOUT REMOTE_DIRECTORY CONTROL_DIRECTORY
    for_each_machine collect_machine "$1" "$run_directory/collect-joblog" "$run_directory/collect-engine.log" \
        </dev/null
    local status=$?
    report_engine_failure "$status" "$run_directory/collect-engine.log"
    [ "$status" -eq 0 ]
}
