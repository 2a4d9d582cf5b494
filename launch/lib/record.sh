# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034,SC2154 # shares its variables with the other modules
# Runs here, sourced by the programs (lib/modules.sh) and by the ssh engine's job (lib/job.sh): the record of
# runs, runs/RUN_ID/ beside the programs (the README's "The run record" lists its files). Every file of it
# that the scripts write goes through record_file (a whole file, written under a temporary name and renamed,
# so that no reader sees half of it), record_line (one whole line appended to a line log, in one write) or
# record_mark (an empty file); a write that fails ends the script with the path and the system's words,
# never a silent loss. A reader of a line log takes its whole lines only (record_lines_into): the last one may
# be torn by a write that failed.

runs_directory=$script_directory/runs
run_id_pattern='^[0-9]{8}-[0-9]{6}(-[0-9]{3})?$'

# Ends the script: the file of the record could not be written.
record_failed() { # path words
    fail "cannot write the record of run $run_id: $1: ${2:-write error}" 1
}

# Writes a whole file of the record with printf: under a temporary name beside it, then renamed.
record_file() { # path format [argument...]
    local path=$1 temporary said
    temporary=${1%/*}/.${1##*/}.$BASHPID
    shift
    # shellcheck disable=SC2059 # the format is the caller's
    { printf "$@" >"$temporary"; } 2>/dev/null && mv -f -- "$temporary" "$path" 2>/dev/null && return
    # Once more, for the system's words: the file is written whole and renamed, or not at all.
    # shellcheck disable=SC2059 # the format is the caller's
    said=$({ printf "$@" >"$temporary" && mv -f -- "$temporary" "$path"; } 2>&1) && return
    rm -f -- "$temporary"
    record_failed "$path" "${said##*: }"
}

# An empty file of the record, which says something by being there (no reader can see half of it).
record_mark() { # path
    local said
    { : >"$1"; } 2>/dev/null || { said=$({ : >"$1"; } 2>&1) || record_failed "$1" "${said##*: }"; }
}

# A whole file of the record that lists the names given, each followed by the separator ('\n' or '\0').
record_list() { # path separator [name...]
    local path=$1 separator=$2
    shift 2
    if [ $# -eq 0 ]; then record_mark "$path"; else record_file "$path" "%s$separator" "$@"; fi
}

# Appends one line to a line log of the record, in one write.
record_line() { # path line
    { printf '%s\n' "$2" >>"$1"; } 2>/dev/null && return
    local said
    # Appending again could complete a torn line with another's end: the words come from opening it alone, or
    # from a file system with no space left.
    if ! said=$({ : >>"$1"; } 2>&1); then
        said=${said##*: }
    elif [ "$(stat -f -c %a -- "${1%/*}" 2>/dev/null)" = 0 ]; then
        said="No space left on device"
    else
        said=''
    fi
    record_failed "$1" "$said"
}

# Makes a line log of the record, empty, unless it is there.
record_log() { # path
    local said
    { : >>"$1"; } 2>/dev/null || { said=$({ : >>"$1"; } 2>&1) || record_failed "$1" "${said##*: }"; }
}

# The whole lines of a line log, into the array named: a torn last line (no line feed) is left out; a file
# that is not there has none.
record_lines_into() { # array path
    local -n record_lines=$1
    record_lines=()
    { mapfile record_lines <"$2"; } 2>/dev/null && [ ${#record_lines[@]} -gt 0 ] || return 0
    [[ ${record_lines[-1]} == *$'\n' ]] || unset 'record_lines[-1]'
    record_lines=("${record_lines[@]%$'\n'}")
}

# The slaves recorded for the machine, one "INDEX ID START" for every start, into the array named.
recorded_slaves_into() { # array run-directory machine
    record_lines_into "$1" "$2/machines/$3/slaves"
}

# The number of slaves recorded for every machine of the run, all their attempts.
recorded_slave_count() { # run-directory
    local directory count=0 slaves
    for directory in "$1"/machines/*/; do
        record_lines_into slaves "$directory/slaves"
        count=$((count + ${#slaves[@]}))
    done
    printf '%s' "$count"
}

# The recorded runs, newest first.
recorded_runs() {
    find "$runs_directory" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' 2>/dev/null | grep -E "$run_id_pattern" |
        sort -r
}

# Takes the run id and machines that a script of a recorded run was given: sets run_id and run_directory,
# and ends the script for a bad id, an unknown run or a machine that is not the run's.
recorded_run_arguments() { # usage run-id [machine...]
    local machine
    run_id=$2
    [[ $run_id =~ $run_id_pattern ]] || fail "$(quoted "$run_id") is not a run id (such as 20261222-173000); $1"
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

# Makes the directories of the record named, with one mkdir.
record_directories() { # directory...
    local said
    [ $# -gt 0 ] || return 0
    said=$(mkdir -p -- "$@" 2>&1) || record_failed "$1" "${said##*: }"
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

# The launch's verdict on the machine, in result: started, planned, or why not; empty while there is none.
machine_result() { # run-directory machine
    result=''
    { read -r result <"$1/machines/$2/result"; } 2>/dev/null
}

# Records the launch's verdict on the machine in its directory of the record and prints the machine's line:
# started, with its slaves and whether they are contained, or why not, with the slaves that had started
# before the failure (they run on, recorded, until a stop). Status 0 when it started.
record_verdict() { # directory machine started|reason slaves-started contained:yes|no
    local reason=$3
    if [ "$reason" = started ]; then
        record_file "$1/result" 'started\n'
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
    record_file "$1/result" '%s\n' "$reason"
    printf '%s: not started: %s\n' "$2" "$reason"
    return 1
}

# The verdict of every machine of the list that has none yet (its job was ended by the engine, or never ran):
# the engine's failure, or no answer within MACHINE_TIMEOUT; its line is printed.
record_missing_verdicts() { # engine-failure machine...
    local machine reason
    for machine in "${@:2}"; do
        machine_result "$run_directory" "$machine"
        [ -z "$result" ] || continue
        record_directories "$run_directory/machines/$machine"
        reason="no answer within MACHINE_TIMEOUT ($MACHINE_TIMEOUT s)"
        [ -z "$1" ] || reason="the engine failed: $1"
        record_file "$run_directory/machines/$machine/result" '%s\n' "$reason"
        printf '%s: not started: %s\n' "$machine" "$reason"
    done
}

# Whether every slave recorded for the machine has an end record where this computer can read it: in the
# record's copy of its logs, or in the run's REMOTE_DIRECTORY when this computer shares it.
slaves_all_ended() { # run-directory machine remote-directory
    local slaves slave remote=$3/runs/${1##*/}/machines/$2/logs
    recorded_slaves_into slaves "$1" "$2"
    for slave in "${slaves[@]}"; do
        slave=${slave%% *}
        [ -e "$1/machines/$2/logs/slave-$slave.end" ] || [ -e "$remote/slave-$slave.end" ] || return 1
    done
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

# Unpacks a machine's logs from DIRECTORY/logs.tar into DIRECTORY/logs/ of the record, regular files and
# directories only, and says how much came.
unpack_logs() { # machine directory
    local files bytes
    record_directories "$2/logs"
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
