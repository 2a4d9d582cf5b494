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

known_settings=(SLAVE_COMMAND MASTER_COMMAND REMOTE_DIRECTORY SSH_CONFIG CONNECT_TIMEOUT FANOUT MACHINE_TIMEOUT
    PLAN_ONLY MONITOR MONITOR_COMMAND)

# Reads launch_universal.conf beside the script into the settings, each with its default. One NAME=VALUE a
# line; a name given twice, an unknown name or a value over 64 KiB is refused with exit status 2.
read_settings() {
    SLAVE_COMMAND='' MASTER_COMMAND='' REMOTE_DIRECTORY=$script_directory SSH_CONFIG=''
    CONNECT_TIMEOUT=10 FANOUT=64 MACHINE_TIMEOUT=120 PLAN_ONLY=no MONITOR=yes MONITOR_COMMAND=''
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
        [ "${#value}" -le "$max_setting_bytes" ] ||
            fail "$settings_file:$line_number: $name is longer than 64 KiB (${#value} bytes)"
        printf -v "$name" '%s' "$value"
    done <"$settings_file"
}

# The settings that a launch needs, checked.
load_settings() {
    read_settings
    [ -n "$SLAVE_COMMAND" ] ||
        fail "SLAVE_COMMAND is not set in $settings_file: set it to the command that one slave runs"
    local name
    for name in PLAN_ONLY MONITOR; do
        case ${!name} in yes | no) ;; *) fail "$name in $settings_file must be yes or no, not '$(shown "${!name}")'" ;; esac
    done
    check_engine_settings "in $settings_file"
}

# The engine's settings, wherever they were read from; ends the script on a bad one.
check_engine_settings() { # where
    local name
    for name in CONNECT_TIMEOUT FANOUT MACHINE_TIMEOUT; do
        if ! is_count "${!name}" || [ "$((10#${!name}))" -lt 1 ]; then
            fail "$name $1 must be a whole number, at least 1, not '$(shown "${!name}")'"
        fi
        printf -v "$name" '%s' "$((10#${!name}))"
    done
    if [ -n "$SSH_CONFIG" ] && [ ! -r "$SSH_CONFIG" ]; then
        fail "SSH_CONFIG $1 names $SSH_CONFIG, which cannot be read"
    fi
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

# Reads the settings that the launch recorded for the run into their variables: the engine's, the commands
# (for a retry) and the directory of its shared ssh connections. What a run recorded before it was recorded
# takes the launch's defaults, with the commands and CONTROL_DIRECTORY empty.
load_recorded_settings() { # run-directory
    local setting
    SSH_CONFIG='' CONNECT_TIMEOUT=10 FANOUT=64 MACHINE_TIMEOUT=120 REMOTE_DIRECTORY=$script_directory
    CONTROL_DIRECTORY='' SLAVE_COMMAND='' MASTER_COMMAND=''
    while IFS= read -r -d '' setting; do
        case ${setting%%=*} in
            SSH_CONFIG | CONNECT_TIMEOUT | FANOUT | MACHINE_TIMEOUT | REMOTE_DIRECTORY | CONTROL_DIRECTORY | \
                SLAVE_COMMAND | MASTER_COMMAND)
                printf -v "${setting%%=*}" '%s' "${setting#*=}" ;;
        esac
    done <"$1/settings" 2>/dev/null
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
    remote=$(load_recorded_settings "$1" && printf '%s' "$REMOTE_DIRECTORY")
    for directory in "$1"/machines/*/; do
        machine=${directory%/}
        machine=${machine##*/}
        machine_result "$1" "$machine"
        [ "$result" != started ] || slaves_all_ended "$1" "$machine" "$remote" || return 0
    done
    return 1
}

# POSIX sh, run on a machine (or here): signals every recorded process group that is still the one recorded
# (its leader has the recorded start time, or, the leader gone, members are left, which keeps its id from
# being reused), waits up to 10 s for it to end, then kills what is left. Reads "INDEX GROUP START" lines from
# the variable groups and from the machine's own record, LOGS/groups, when logs names it, after ending a
# launch shell that LOGS/launching names and that still runs ("ga-cancelled"); prints "ga-stopped INDEX" or
# "ga-gone INDEX" for each, records the end of every stopped slave that left no end record, and ends with
# "ga-done". Needs no temporary file.
# shellcheck disable=SC2016 # expanded where it runs
stop_groups_script='
group_is_recorded() {
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || { kill -s 0 -- "-$1" 2>/dev/null; return; }
    set -- "$1" "$2" ${stat##*) }
    [ "$5" = "$1" ] && [ "${22}" = "$2" ]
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
    group=${rest%%:*} start=${rest#*:}
    if group_is_recorded "$group" "$start" && kill -s TERM -- "-$group" 2>/dev/null; then
        echo "ga-stopped $index"
        stopped="$stopped $index:$group"
    else
        echo "ga-gone $index"
    fi
done
# Waits, at most the given tenths of a second, until no stopped group is left.
wait_for_stopped() { # tenths
    tries=0
    while [ "$tries" -lt "$1" ]; do
        left=
        for entry in $stopped; do
            kill -s 0 -- "-${entry#*:}" 2>/dev/null && left=yes
        done
        [ -n "$left" ] || return 0
        sleep 0.1
        tries=$((tries + 1))
    done
}
wait_for_stopped 100
for entry in $stopped; do
    kill -s KILL -- "-${entry#*:}" 2>/dev/null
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
