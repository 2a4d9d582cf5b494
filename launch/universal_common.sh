# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034 # the variables set here are used by the scripts that source it
# Shared by the launch and stop scripts, which source it: their settings file, quoting for a remote shell,
# the record of runs (its paths, ids and lock), and the stop of the process groups that a run recorded, here
# and on its machines.

script_directory=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
settings_file=$script_directory/launch_universal.conf
runs_directory=$script_directory/runs
program=${0##*/}
# Linux takes at most 128 KiB as one argument; a setting must fit one with room to spare.
max_setting_bytes=65536

fail() { # message [exit-status]
    printf '%s: %s\n' "$program" "$1" >&2
    exit "${2:-2}"
}

# "1 slave", "2 slaves".
counted() { # number noun
    if [ "$1" -eq 1 ]; then printf '%s %s' "$1" "$2"; else printf '%s %ss' "$1" "$2"; fi
}

is_count() { # text: a decimal number of at most nine digits
    [[ $1 =~ ^[0-9]{1,9}$ ]]
}

# A setting's value as written, less one pair of quotes when the whole value is one quoted word: 'a b' or
# "a b", with no quote of its kind inside. Anything else is a shell command or text taken as it stands.
setting_value() { # value
    local value=$1 quote=${1:0:1}
    if [[ ${#value} -ge 2 && ($quote == "'" || $quote == '"') && ${value: -1} == "$quote" ]]; then
        local inner=${value:1:${#value}-2}
        if [[ $inner != *"$quote"* ]]; then
            printf '%s' "$inner"
            return
        fi
    fi
    printf '%s' "$value"
}

known_settings=(SLAVE_COMMAND MASTER_COMMAND REMOTE_DIRECTORY ENGINE SSH_CONFIG CONNECT_TIMEOUT FANOUT
    MACHINE_TIMEOUT SLURM_PARTITION SLURM_ACCOUNT SLURM_QOS SLURM_RESERVATION SLURM_OPTIONS SLURM_START_TIMEOUT
    PLAN_ONLY MONITOR MONITOR_COMMAND)

# Every setting at its default, for whichever engine.
default_settings() {
    SLAVE_COMMAND='' MASTER_COMMAND='' REMOTE_DIRECTORY=$script_directory ENGINE=ssh SSH_CONFIG=''
    CONNECT_TIMEOUT=10 FANOUT=64 MACHINE_TIMEOUT=120 PLAN_ONLY=no MONITOR=yes MONITOR_COMMAND=''
    SLURM_PARTITION='' SLURM_ACCOUNT='' SLURM_QOS='' SLURM_RESERVATION='' SLURM_OPTIONS='' SLURM_START_TIMEOUT=30
    CONTROL_DIRECTORY=''
}

# Reads launch_universal.conf beside the script into the settings, each with its default; the names given
# go to settings_given. One NAME=VALUE a line; a name given twice, an unknown name or a value over 64 KiB is
# refused with exit status 2.
read_settings() {
    default_settings
    settings_given=()
    [ -r "$settings_file" ] ||
        fail "cannot read $settings_file: copy launch_universal.conf beside this script and set SLAVE_COMMAND in it"
    local line name value line_number=0
    local -A given_on=()
    while IFS= read -r line || [ -n "$line" ]; do
        line_number=$((line_number + 1))
        line=${line%$'\r'}
        line=${line#"${line%%[![:space:]]*}"}
        case $line in '' | '#'*) continue ;; esac
        [[ $line == *=* ]] || fail "$settings_file:$line_number: expected NAME=VALUE, found: $(shown "$line")"
        name=${line%%=*} value=$(setting_value "${line#*=}")
        if [[ " ${known_settings[*]} " != *" $name "* ]]; then
            fail "$settings_file:$line_number: unknown setting '$(shown "$name")' (known: ${known_settings[*]})"
        fi
        [ -z "${given_on[$name]:-}" ] ||
            fail "$settings_file:$line_number: $name is set twice, on lines ${given_on[$name]} and $line_number: keep one"
        given_on[$name]=$line_number
        settings_given+=("$name")
        [ "${#value}" -le "$max_setting_bytes" ] ||
            fail "$settings_file:$line_number: $name is longer than 64 KiB (${#value} bytes)"
        printf -v "$name" '%s' "$value"
    done <"$settings_file"
}

# The settings that a launch needs, checked, and the engine that they choose, loaded.
load_settings() {
    read_settings
    [ -n "$SLAVE_COMMAND" ] ||
        fail "SLAVE_COMMAND is not set in $settings_file: set it to the command that one slave runs"
    local name
    for name in PLAN_ONLY MONITOR; do
        case ${!name} in yes | no) ;; *) fail "$name in $settings_file must be yes or no, not '$(shown "${!name}")'" ;; esac
    done
    load_engine "in $settings_file"
}

# Loads the module of the engine that ENGINE names (universal_ENGINE.sh beside the script) and checks its
# settings; ends the script on an unknown engine or a bad setting.
load_engine() { # where
    case $ENGINE in
        ssh | slurm) ;;
        *) fail "ENGINE $1 must be ssh or slurm, not '$(shown "$ENGINE")'" ;;
    esac
    # shellcheck source=/dev/null # the engine's module: universal_ssh.sh or universal_slurm.sh
    . "$script_directory/universal_$ENGINE.sh"
    engine_check_settings "$1"
}

# Ends the script when a program that the engine needs is missing.
check_engine_tools() {
    local tool
    # shellcheck disable=SC2154 # set by the engine's module
    for tool in "${engine_tools[@]}" flock:util-linux; do
        command -v "${tool%%:*}" >/dev/null || fail "${tool%%:*} is not installed (Debian package ${tool#*:})" 1
    done
}

# A setting that must be a whole number, at least 1: written without leading zeros, or the script ends.
check_count_setting() { # name where
    if ! is_count "${!1}" || [ "$((10#${!1}))" -lt 1 ]; then
        fail "$1 $2 must be a whole number, at least 1, not '$(shown "${!1}")'"
    fi
    printf -v "$1" '%s' "$((10#${!1}))"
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

# The text as one word for a POSIX shell: between single quotes, each of its own single quotes as '\''.
sh_quote() { # text
    local quoted
    sh_quote_into quoted "$1"
    printf '%s' "$quoted"
}

# The same, into the variable named, without the subshell of a command substitution.
sh_quote_into() { # variable text
    printf -v "$1" "'%s'" "${2//\'/\'\\\'\'}"
}

# The text as the user should read it in a message: quoted when it holds more than a name does, with its
# control bytes written as escapes.
shown() { # text
    local LC_ALL=C
    if [[ $1 =~ ^[A-Za-z0-9._@:%-]+$ ]]; then
        printf '%s' "$1"
    elif [[ $1 =~ [[:cntrl:]] ]]; then
        printf '%q' "$1"
    else
        sh_quote "$1"
    fi
}

run_id_pattern='^[0-9]{8}-[0-9]{6}(-[0-9]{3})?$'

# Takes the run id and machines that a script of a recorded run was given: sets run_id and run_directory,
# and ends the script for a bad id, an unknown run or a machine that is not the run's.
recorded_run_arguments() { # usage run-id [machine...]
    local machine
    run_id=$2
    [[ $run_id =~ $run_id_pattern ]] || fail "'$(shown "$run_id")' is not a run id (such as 20261222-173000); $1"
    run_directory=$runs_directory/$run_id
    [ -s "$run_directory/arguments" ] || fail "no run $run_id is recorded in $runs_directory"
    shift 2
    for machine in "$@"; do
        grep -q -x -F -e "$machine" "$run_directory/machine-list" 2>/dev/null ||
            fail "$(shown "$machine") is not a machine of run $run_id"
    done
}

# Makes runs/RUN_ID/ for a new run and sets run_id and run_directory. Ids sort by start time; a second run in
# the same second gets the suffix -002, and so on.
make_run_directory() {
    local said
    if ! said=$(mkdir -p "$runs_directory" 2>&1) || [ ! -w "$runs_directory" ]; then
        fail "cannot write the record of runs in $runs_directory${said:+: ${said##*: }}" 1
    fi
    local stamp count=1
    stamp=$(date +%Y%m%d-%H%M%S)
    run_id=$stamp
    until said=$(mkdir "$runs_directory/$run_id" 2>&1); do
        # Taken by a run of the same second; any other failure, in the system's words, ends the launch.
        [ -e "$runs_directory/$run_id" ] || fail "cannot write the record of runs in $runs_directory: ${said##*: }" 1
        count=$((count + 1))
        [ "$count" -le 999 ] || fail "more than 999 runs started in the second $stamp" 1
        run_id=$stamp-$(printf '%03d' "$count")
    done
    run_directory=$runs_directory/$run_id
}

# Writes a file of the record with printf; a record that cannot be written (a full file system) ends the
# script with the system's words.
write_record() { # file format argument...
    local file=$1 said
    shift
    # shellcheck disable=SC2059 # the format is the caller's
    said=$({ printf "$@" >"$file"; } 2>&1) || fail "cannot write the record of run $run_id: ${said##*: }" 1
}

# Takes the run's lock on file descriptor 9 for as long as the script runs, waiting for the script that holds
# it (a launch still contacting its machines, another stop) at most the given seconds.
take_run_lock() { # seconds
    exec 9>>"$run_directory/lock" || fail "cannot open the lock of run $run_id" 1
    flock -n 9 && return
    printf 'Run %s: waiting for the launch or stop that holds the run (at most %s s)\n' "$run_id" "$1"
    flock -w "$1" 9 || fail "run $run_id is still held by another launch or stop after $1 s" 1
}

# Whether a launch or stop holds the run now.
run_is_held() { # run-directory
    [ -e "$1/lock" ] && ! flock -n "$1/lock" true 2>/dev/null
}

# The start time of a process, in clock ticks since boot: with its id it names the process, since an id
# can be reused later but not with the same start time.
process_start_time() { # pid
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    read -r -a fields <<<"${stat##*) }"
    printf '%s\n' "${fields[19]}"
}

# POSIX sh that runs the master and records its end: sh -c WRAPPER ga-master COMMAND END-FILE. A SIGTERM to
# the master's process group reaches the master; the wrapper outlives it, to write "status=" and "ended=".
# shellcheck disable=SC2016 # expanded where it runs
master_wrapper_script='
trap : TERM INT
sh -c "$1"
status=$?
printf "status=%s\nended=%s\n" "$status" "$(date +%s)" >"$2"
exit "$status"
'

# Starts MASTER_COMMAND here, detached, for the run in run_directory (with master_host, run_id, slaves, delay,
# minutes and the machines of the array machines), records it and sets master_pid.
# shellcheck disable=SC2154 # the run's values, set by the calling script
start_master() {
    (
        cd "$script_directory" || exit 1
        GA_MASTER_HOST=$master_host GA_RUN_ID=$run_id GA_MACHINES=$(printf '%s\n' "${machines[@]}") \
            GA_SLAVES=$slaves GA_DELAY=$delay GA_SLAVE_MINUTES=$minutes \
            exec setsid sh -c "$master_wrapper_script" ga-master "$MASTER_COMMAND" "$run_directory/master.end" \
            </dev/null >>"$run_directory/master.log" 2>&1 9>&-
    ) &
    master_pid=$!
    printf 'master %s %s\n' "$master_pid" "$(process_start_time "$master_pid")" >"$run_directory/master"
}

# Watches the master that start_master started for half a second: when it ended in that time, says so with
# its status (in master_status) and the end of its log.
master_ended_at_once() {
    sleep 0.5
    if kill -0 "$master_pid" 2>/dev/null && [ "$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' \
        "/proc/$master_pid/status" 2>/dev/null)" != Z ]; then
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
    is_count "$group" && [ "$group" -gt 1 ] && [ "$(process_start_time "$group")" = "$start" ]
}

# Reads the settings that the launch recorded for the run into their variables, and loads the run's engine.
# What a run recorded before it was recorded takes the launch's defaults (the ssh engine), with the commands
# and CONTROL_DIRECTORY empty.
load_recorded_settings() { # run-directory
    local setting
    default_settings
    while IFS= read -r -d '' setting; do
        case " ${known_settings[*]} CONTROL_DIRECTORY " in
            *" ${setting%%=*} "*) printf -v "${setting%%=*}" '%s' "${setting#*=}" ;;
        esac
    done <"$1/settings" 2>/dev/null
    load_engine "in the record of run ${1##*/}"
}

# One setting that the launch recorded for the run, or the default given when it recorded none.
recorded_setting() { # run-directory name default
    local setting
    while IFS= read -r -d '' setting; do
        [ "${setting%%=*}" != "$2" ] || { printf '%s' "${setting#*=}"; return; }
    done <"$1/settings" 2>/dev/null
    printf '%s' "$3"
}

# The settings that a launch records, as NAME=VALUE words in the array settings_record: the commands,
# REMOTE_DIRECTORY, ENGINE and the engine's own.
record_settings_into() {
    local name
    settings_record=()
    # shellcheck disable=SC2154 # set by the engine's module
    for name in ENGINE REMOTE_DIRECTORY SLAVE_COMMAND MASTER_COMMAND "${engine_settings[@]}"; do
        settings_record+=("$name=${!name}")
    done
}

# Whether REMOTE_DIRECTORY is this directory, as it is when the machines share it: their logs are then
# already where the record keeps them.
remote_directory_is_here() {
    [ -z "$REMOTE_DIRECTORY" ] || [ "$(cd "$REMOTE_DIRECTORY" 2>/dev/null && pwd -P)" = "$script_directory" ]
}

# The line of a machine that a stop reached, from its answer.
print_stop_answer() { # machine answer-file
    local answer stopped=0 gone=0 cancelled='' done=''
    while IFS= read -r answer; do
        case $answer in
            'ga-stopped '*) stopped=$((stopped + 1)) ;;
            'ga-gone '*) gone=$((gone + 1)) ;;
            ga-cancelled) cancelled=", after ending the launch that was still starting slaves there" ;;
            ga-done) done=yes ;;
        esac
    done <"$2"
    if [ -z "$done" ]; then
        printf '%s: not reached: its shell ended before the stop was done\n' "$1"
        return 1
    fi
    if [ "$stopped" -gt 0 ]; then
        printf '%s: stopped %s%s\n' "$1" "$(counted "$stopped" slave)" "$cancelled"
    else
        printf '%s: nothing left to stop (%s ended before)%s\n' "$1" "$(counted "$gone" slave)" "$cancelled"
    fi
}

# Unpacks a machine's logs from DIRECTORY/logs.tar into DIRECTORY/logs/ of the record, regular files and
# directories only, and says how much came.
unpack_logs() { # machine directory
    local files bytes
    mkdir -p "$2/logs"
    if ! tar -tvf "$2/logs.tar" >"$2/logs.list" 2>/dev/null || grep -q -v -E '^[-d]' "$2/logs.list" ||
        ! tar -xf "$2/logs.tar" -C "$2/logs" --no-same-owner --no-same-permissions 2>"$2/collect-tar.log"; then
        printf '%s: not copied: what came back is not a plain archive of logs\n' "$1"
        return 1
    fi
    files=$(grep -c '^-' "$2/logs.list")
    bytes=$(awk '/^-/ { sum += $3 } END { print sum + 0 }' "$2/logs.list")
    rm -f "$2/logs.tar" "$2/logs.list"
    printf '%s: copied %s, %s bytes\n' "$1" "$(counted "$files" file)" "$bytes"
}

# The launch's verdict on the machine, in result: started, planned, or why not; empty while there is none.
machine_result() { # run-directory machine
    result=''
    { read -r result <"$1/machines/$2/result"; } 2>/dev/null
}

# Whether every slave recorded for the machine has an end record where this computer can read it: in the
# record's copy of its logs, or in the run's REMOTE_DIRECTORY when this computer shares it.
slaves_all_ended() { # run-directory machine remote-directory
    local index rest remote=$3/runs/${1##*/}/machines/$2/logs
    while read -r index rest; do
        [ -e "$1/machines/$2/logs/slave-$index.end" ] || [ -e "$remote/slave-$index.end" ] || return 1
    done <"$1/machines/$2/slaves"
}

# Whether the run may still have something running: its launch is under way, its master runs, or it started
# slaves that no complete stop has ended since and whose ends are not all recorded here. A plan-only run
# never is.
run_is_active() { # run-directory
    [ ! -e "$1/plan-only" ] || return 1
    run_is_held "$1" && return 0
    master_runs "$1" && return 0
    [ ! -e "$1/stopped" ] || return 1
    local directory machine remote
    remote=$(recorded_setting "$1" REMOTE_DIRECTORY "$script_directory")
    for directory in "$1"/machines/*/; do
        machine=${directory%/}
        machine=${machine##*/}
        machine_result "$1" "$machine"
        [ "$result" != started ] || slaves_all_ended "$1" "$machine" "$remote" || return 0
    done
    return 1
}

# POSIX sh that runs one slave on its machine, as the first process of a PID namespace of its own when
# contained, so that everything the slave starts, in any session or process group, ends with it:
#   sh -c WRAPPER ga-slave DELAY MINUTES COMMAND LOGS INDEX CONTAINED
# It waits out the slave's DELAY (a stop then ends it before the slave starts), then runs the slave: in a
# session of its own when uncontained, so that its process group is its own. SIGTERM (a stop) and the time
# limit send SIGTERM to every process of the slave, and SIGKILL 10 s later to what is left; when the slave
# ends by itself, what it left gets the same. It records the slave's start in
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
# The time now, in seconds since the epoch, from the boot time that the launch recorded in LOGS/clock
# (centiseconds) and the uptime, which needs no program, as every slave of a stop ends at the same moment;
# else from date.
now_seconds() { # sets now
    { read -r boot <"$logs/clock" && read -r uptime rest </proc/uptime; } 2>/dev/null || boot=
    case ${uptime:-} in [1-9]*.[0-9][0-9]) ;; *) boot= ;; esac
    case $boot:${uptime%.*}${uptime#*.} in
        *[!0-9:]* | :* | 0*) now=$(date +%s) ;;
        *) now=$(((boot + ${uptime%.*}${uptime#*.}) / 100)) ;;
    esac
}
record_end() { # status
    now_seconds
    printf "status=%s\nhow=%s\n%sended=%s\n" "$1" "${how:-exited}" "${signal:+signal=$signal
}" "$now" >"$logs/slave-$index.end"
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
if [ "$contained" = yes ]; then
    # The namespace holds all of the slave, whatever its sessions: its shell is a subshell of this one, which
    # costs a fork and no program, and gets the command as sh -c would: no positional parameters, none of
    # the variables or functions here, the default traps.
    (
        set -- "$command"
        unset -v delay minutes command logs index contained how signal timer slave status ended signalled waiter
        unset -f slave_processes signal_slave running slave_ended end_slave slave_left now_seconds record_end
        eval "set --
$1"
    ) &
else
    setsid sh -c "$command" ga-slave &
fi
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

# POSIX sh, for a machine's launch shell (or, by an engine whose machines share REMOTE_DIRECTORY, here), with
# logs naming the machine's LOGS: whether a slave ended by a failure, for a retry of the failed slaves, and
# the keeping of a slave's earlier attempt.
# shellcheck disable=SC2016 # expanded where it runs
slave_attempt_functions='
# Whether slave INDEX ended by a failure: a status other than 0, or a signal.
failed() { # index
    [ -e "$logs/slave-$1.end" ] || return 1
    end_status= end_how=
    while IFS== read -r end_key end_value; do
        case $end_key in status) end_status=$end_value ;; how) end_how=$end_value ;; esac
    done <"$logs/slave-$1.end"
    [ "$end_how" = killed ] || { [ "$end_how" = exited ] && [ "$end_status" != 0 ]; }
}
# Keeps the files of slave INDEX in LOGS/attempt-K/ when RECORD ("INDEX ..." lines, one for every start)
# holds K earlier starts of it, in earlier; a record that is empty is not read, and nothing forks.
keep_earlier_attempt() { # index record
    earlier=0
    [ -s "$2" ] || return 0
    while read -r attempt_index attempt_rest; do
        [ "$attempt_index" != "$1" ] || earlier=$((earlier + 1))
    done <"$2"
    [ "$earlier" -eq 0 ] || { mkdir -p "$logs/attempt-$earlier" && mv -f "$logs/slave-$1".* "$logs/attempt-$earlier/"; }
} 2>/dev/null
'

# Records the launch's verdict on the machine in its directory of the record and prints the machine's line:
# started, with its slaves and whether they are contained, or why not, with the slaves that had started
# before the failure (they run on, recorded, until a stop). Status 0 when it started.
record_verdict() { # directory machine started|reason slaves-started contained:yes|no
    local reason=$3
    if [ "$reason" = started ]; then
        echo started >"$1/result"
        if [ "$5" = no ]; then
            printf '%s: started %s, uncontained (unshare is missing or refused there)\n' "$2" "$(counted "$4" slave)"
        else
            printf '%s: started %s\n' "$2" "$(counted "$4" slave)"
        fi
        return 0
    fi
    if [ "$4" -gt 0 ] && [[ $reason != *" after "* ]]; then
        reason="$reason, after $(counted "$4" slave) had started"
    fi
    printf '%s\n' "$reason" >"$1/result"
    printf '%s: not started: %s\n' "$2" "$reason"
    return 1
}

# POSIX sh, run on a machine as its launch reaches it: sets reached to the time now (seconds since the
# epoch, with nanoseconds) and boot to the machine's boot time in centiseconds since the epoch (the time now
# less the uptime), or to nothing when either cannot be read. The launch records boot in LOGS/clock, from
# which the slaves' wrappers tell the time.
# shellcheck disable=SC2016 # expanded where it runs
clock_script='
reached=$(date +%s.%N)
{ read -r uptime rest </proc/uptime; } 2>/dev/null || uptime=
fraction=${reached#*.}
fraction=${fraction%"${fraction#??}"}
boot=
case $reached:$uptime in
    [1-9]*.[0-9][0-9]*:[1-9]*.[0-9][0-9])
        case ${reached%%.*}$fraction${uptime%.*}${uptime#*.} in
            *[!0-9]*) ;;
            *) boot=$((${reached%%.*}$fraction - ${uptime%.*}${uptime#*.})) ;;
        esac ;;
esac
'

# POSIX sh, run on a machine, that chooses how its slaves are contained: sets contain to the command that
# starts a slave as the first process of a PID namespace of its own (unshare, with a user namespace unless
# root runs it), and contained to yes; or, where unshare is missing or refused, contain to nothing and
# contained to no (the slaves are then tracked by process group only). The namespace's own /proc needs a
# mount namespace. In a user namespace that one is less privileged than the machine's, so its mounts
# cannot reach the machine's (the kernel makes them slaves): unshare's remount of every mount as private
# is then left out, a mount call that holds the machine's lock on mount namespaces, which the slaves of
# every launch there queue for.
# shellcheck disable=SC2016 # expanded where it runs
containment_script='
if [ "$(id -u)" -eq 0 ]; then
    contain="unshare --pid --fork --mount-proc --kill-child"
else
    contain="unshare --user --map-current-user --pid --fork --mount-proc --propagation unchanged --kill-child"
fi
if command -v unshare >/dev/null 2>&1 && $contain true >/dev/null 2>&1; then
    contained=yes
else
    contained=no contain=
fi
'

# POSIX sh, run on a machine (or, by an engine whose machines share REMOTE_DIRECTORY, here): for every
# "INDEX ID START" of the variable groups, one line "ga-state INDEX STATE STATUS SECONDS" for the latest
# attempt of each slave, from its end record and start mark in LOGS and whether its recorded id is still the
# one recorded, as the stop tells (or, when the variable job_alive is yes or no, whether the engine's job
# still runs); then "ga-done". One stat and one awk for all the slaves.
slave_state_script=$(cat <<'SCRIPT'
{
    stat -c '%n %Y' -- "$logs"/slave-*.started 2>/dev/null
    echo "--groups"
    printf '%s\n' "$groups"
} | logs=$logs awk '
    BEGIN { srand(); now = srand() }
    /^--groups$/ { in_groups = 1; next }
    !in_groups {
        name = $1; sub(/.*\/slave-/, "", name); sub(/\.started$/, "", name)
        begun[name] = $2
        next
    }
    # The latest attempt of every slave, in the order of their first ones.
    NF == 3 && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $2 > 1 && $3 ~ /^[0-9]+$/ {
        if (!($1 in latest)) order[++count] = $1
        latest[$1] = $2 " " $3
    }
    END {
        for (i = 1; i <= count; i++) {
            slave = order[i]
            split(latest[slave], recorded, " ")
            report(slave, recorded[1], recorded[2])
        }
    }
    function report(slave, group, start,    end, status, how, ended, signal, found, line, key, value, seconds,
                    process, field, alive) {
        end = ENVIRON["logs"] "/slave-" slave ".end"
        status = ""; how = ""; ended = ""; signal = ""; found = 0
        while ((getline line < end) > 0) {
            found = 1
            key = line; sub(/=.*/, "", key); value = substr(line, length(key) + 2)
            if (key == "status") status = value
            else if (key == "how") how = value
            else if (key == "ended") ended = value
            else if (key == "signal") signal = value
        }
        close(end)
        if (found) {
            if (how == "killed") status = signal
            seconds = (slave in begun && ended != "") ? ended - begun[slave] : "-"
            print "ga-state", slave, (how == "" ? "exited" : how), (status == "" ? "-" : status), seconds
            return
        }
        # What the engine knows of the job that holds the slave, or else: still the process that was recorded
        # (it has the recorded start), or, a group whose leader is gone, members are left.
        if (ENVIRON["job_alive"] != "") {
            alive = (ENVIRON["job_alive"] == "yes")
        } else {
            process = "/proc/" group "/stat"
            if ((getline line < process) > 0) {
                sub(/.*\) /, "", line); split(line, field, " ")
                alive = (field[20] == start)
            } else {
                alive = (system("kill -s 0 -- -" group " 2>/dev/null") == 0)
            }
            close(process)
        }
        if (!alive) print "ga-state", slave, "killed - -"
        else if (slave in begun) print "ga-state", slave, "running -", now - begun[slave]
        else print "ga-state", slave, "waiting - -"
    }
'
echo "ga-done"
SCRIPT
)

# POSIX sh, run on a machine (or here): ends every recorded slave (or master) that is still the one recorded.
# A recorded id is the process that holds a contained slave's namespace (unshare, which leads no process
# group), or else the leader of a process group: the record is still the same process while the id has the
# recorded start time, or, for a group whose leader is gone, while members are left (which keeps its id from
# being reused). The stop sends SIGTERM to the group, or to the holder's own process (its namespace's first,
# which passes it on), waits up to 10 s for the slave to end, then kills what is left: the group, or the
# holder, whose end kills its namespace. Reads "INDEX ID START" lines from the variable groups and from the
# machine's own record, LOGS/groups, when logs names it, after ending a launch shell that LOGS/launching
# names and that still runs ("ga-cancelled"); prints "ga-stopped INDEX" or "ga-gone INDEX" for each, records
# the end of every stopped slave that left no end record, and ends with "ga-done". Needs no temporary file.
# shellcheck disable=SC2016 # expanded where it runs
stop_groups_script='
# Sets kind to "group" or "holder" when the id is still the one recorded.
recorded_kind() { # id start
    if { read -r stat <"/proc/$1/stat"; } 2>/dev/null; then
        set -- "$1" "$2" ${stat##*) }
        [ "${22}" = "$2" ] || return 1
        if [ "$5" = "$1" ]; then kind=group; else kind=holder; fi
        return 0
    fi
    kind=group
    kill -s 0 -- "-$1" 2>/dev/null
}
# Signals the group, or the holder itself, or, for SIGTERM, the first process of the holder namespace: its
# child, which its /proc lists (or, on a kernel without that list, every process names its parent).
signal_recorded() { # signal kind id
    if [ "$2" = group ]; then
        kill -s "$1" -- "-$3" 2>/dev/null
    elif [ "$1" != TERM ]; then
        kill -s "$1" "$3" 2>/dev/null
    else
        holder=$3 children=
        if [ -e "/proc/$holder/task/$holder/children" ]; then
            { read -r children <"/proc/$holder/task/$holder/children"; } 2>/dev/null
        else
            set +f
            for process in /proc/[0-9]*; do
                { read -r stat <"$process/stat"; } 2>/dev/null || continue
                set -- ${stat##*) }
                [ "$2" != "$holder" ] || children="$children ${process#/proc/}"
            done
            set -f
        fi
        # A holder without a child yet is stopped all the same: it is killed 10 s later.
        [ -z "$children" ] || kill -s TERM $children 2>/dev/null
        return 0
    fi
}
# A launch shell still starting slaves there, whose launch is gone (a broken link), starts no more.
if [ -n "${logs:-}" ] && read -r launcher launcher_start <"$logs/launching" 2>/dev/null &&
    { read -r stat <"/proc/$launcher/stat"; } 2>/dev/null && set -- ${stat##*) } && [ "${20}" = "$launcher_start" ] &&
    kill -s TERM "$launcher" 2>/dev/null; then
    echo "ga-cancelled"
    tries=0
    while kill -s 0 "$launcher" 2>/dev/null && [ "$tries" -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
    kill -s KILL "$launcher" 2>/dev/null
fi
machine_record=
[ -z "${logs:-}" ] || machine_record=$(cat "$logs/groups" 2>/dev/null)
set -f
entries=$(printf "%s\n%s\n" "$groups" "$machine_record" | awk "NF == 3 && \$1 ~ /^[0-9]+\$/ && \$2 ~ /^[0-9]+\$/ && \$2 > 1 && \$3 ~ /^[0-9]+\$/ && !seen[\$2]++ { print \$1 \":\" \$2 \":\" \$3 }")
stopped=
for entry in $entries; do
    index=${entry%%:*} rest=${entry#*:}
    id=${rest%%:*} start=${rest#*:}
    if recorded_kind "$id" "$start" && signal_recorded TERM "$kind" "$id"; then
        echo "ga-stopped $index"
        stopped="$stopped $index:$kind:$id"
    else
        echo "ga-gone $index"
    fi
done
# Waits, at most the given tenths of a second, until no stopped slave is left.
wait_for_stopped() { # tenths
    tries=0
    while [ "$tries" -lt "$1" ]; do
        left=
        for entry in $stopped; do
            rest=${entry#*:}
            signal_recorded 0 "${rest%%:*}" "${rest#*:}" && left=yes
        done
        [ -n "$left" ] || return 0
        sleep 0.1
        tries=$((tries + 1))
    done
}
wait_for_stopped 100
for entry in $stopped; do
    rest=${entry#*:}
    signal_recorded KILL "${rest%%:*}" "${rest#*:}"
done
# A killed process is gone a moment later: the stop ends when it is.
wait_for_stopped 50
for entry in $stopped; do
    index=${entry%%:*}
    if [ -n "${logs:-}" ] && [ -d "$logs" ] && [ ! -e "$logs/slave-$index.end" ]; then
        printf "status=\nhow=stopped\nended=%s\n" "$(date +%s)" >"$logs/slave-$index.end"
    fi
done
echo "ga-done"
'

# Stops the master that the run recorded, while it is still the process that the run started; prints
# "ga-stopped 0", or "ga-gone 0" when it had ended, then "ga-done".
stop_recorded_master() { # run-directory
    groups=$(awk '$2 ~ /^[0-9]+$/ && $2 > 1 && $3 ~ /^[0-9]+$/ { print 0, $2, $3 }' "$1/master") \
        sh -c "$stop_groups_script"
}
