# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034,SC2154 # shares its variables with the other modules
# Runs here, sourced by the programs (lib/modules.sh) and by the ssh engine's job (lib/job.sh): the record of
# runs, runs/RUN_ID/ beside the programs (the README's "The run record" lists its files). Every file of it
# that the scripts write goes through record_file (a whole file, written under a temporary name and renamed,
# so that no reader sees half of it), record_small_file (a small file written by one printf, which a reader
# sees empty or whole: for the files that every machine has, where a rename would cost a program each),
# record_line (one whole line appended to a line log, in one write) or record_mark (an empty file); a write
# that fails ends the script with the path and the system's words, never a silent loss. A reader of a line log
# takes its whole lines only (record_lines_into): the last one may be torn by a write that failed. The
# machines keep their own record of each slave (remote/record.sh), which is the truth: the record here is a
# copy, which a stop, a status and a retry complete from it.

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

# A small file of the record (a line or two), written by one printf: a reader sees it empty or whole, and
# takes an empty one as none.
record_small_file() { # path format [argument...]
    # shellcheck disable=SC2059 # the format is the caller's
    try_record_small_file "$@" || record_failed "$1" "$record_said"
}

# The same, with status 1, the path in record_path and the system's words in record_said when it cannot be
# written.
try_record_small_file() { # path format [argument...]
    local path=$1
    record_path=$1
    shift
    # shellcheck disable=SC2059 # the format is the caller's
    { printf "$@" >"$path"; } 2>/dev/null && return
    # shellcheck disable=SC2059 # the format is the caller's
    record_said=$({ printf "$@" >"$path"; } 2>&1) && return
    record_said=${record_said##*: }
    [ "$(stat -f -c %a -- "${path%/*}" 2>/dev/null)" != 0 ] || record_said="No space left on device"
    return 1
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
    try_record_line "$@" || record_failed "$1" "$record_said"
}

# The same, with status 1, the path in record_path and the system's words in record_said when it cannot be
# written.
try_record_line() { # path line
    { printf '%s\n' "$2" >>"$1"; } 2>/dev/null && return
    record_path=$1
    # Appending again could complete a torn line with another's end: the words come from opening it alone, or
    # from a file system with no space left.
    if ! record_said=$({ : >>"$1"; } 2>&1); then
        record_said=${record_said##*: }
    elif [ "$(stat -f -c %a -- "${1%/*}" 2>/dev/null)" = 0 ]; then
        record_said="No space left on device"
    else
        record_said=''
    fi
    return 1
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

# The slaves that the launch here recorded for the machine, one "INDEX ID START ATTEMPT BOOT" for every start
# (the record of the earlier scripts: "INDEX ID START", the K-th start of an index its attempt K), into the
# array named, as they are written.
recorded_slaves_into() { # array run-directory machine
    record_lines_into "$1" "$2/machines/$3/slaves"
}

# The latest attempt of every slave that the launch here recorded for the machine, into the associative array
# named: index to attempt.
recorded_attempts_into() { # array run-directory machine
    local -n recorded_attempts=$1
    local recorded_entries recorded_entry recorded_index recorded_attempt
    recorded_attempts=()
    recorded_slaves_into recorded_entries "$2" "$3"
    for recorded_entry in "${recorded_entries[@]}"; do
        [[ $recorded_entry =~ ^([0-9]+)\ [0-9]+\ [0-9]+(\ ([1-9][0-9]*)\ [-0-9a-f]+)?$ ]] || continue
        recorded_index=${BASH_REMATCH[1]} recorded_attempt=${BASH_REMATCH[3]}
        [ -n "$recorded_attempt" ] || recorded_attempt=$((${recorded_attempts[$recorded_index]:-0} + 1))
        # shellcheck disable=SC2004 # the key of an associative array
        [ "$recorded_attempt" -le "${recorded_attempts[$recorded_index]:-0}" ] ||
            recorded_attempts[$recorded_index]=$recorded_attempt
    done
}

# Adds to the machine's record here every start of the machine's own record ("INDEX ID START ATTEMPT BOOT")
# that it lacks: what a launch that was cut off left unreported, as a stop or a retry found it there.
complete_recorded_slaves() { # run-directory machine entry...
    local entries entry index id start rest
    local -A known=()
    recorded_slaves_into entries "$1" "$2"
    for entry in "${entries[@]}"; do
        read -r index id start rest <<<"$entry"
        known[${id:-}:${start:-}]=1
    done
    for entry in "${@:3}"; do
        read -r index id start rest <<<"$entry"
        [ -n "${known[$id:$start]:-}" ] || record_line "$1/machines/$2/slaves" "$entry"
    done
}

# The number of starts of slaves that the record here holds for the run, every attempt of every machine.
recorded_start_count() { # run-directory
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

# The run's SLAVES, as its launch was given them.
run_slaves() { # run-directory
    local arguments
    mapfile -d '' -t arguments <"$1/arguments" 2>/dev/null
    printf '%s' "${arguments[3]:-0}"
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

# Takes the run's lock on file descriptor 9 for as long as the script runs (and the programs that it starts
# keep it, unless they close it), waiting for the script that holds it (a launch still contacting its
# machines, or its engine, another stop) at most the given seconds.
take_run_lock() { # seconds
    exec 9>>"$run_directory/lock" || fail "cannot open the lock of run $run_id" 1
    flock -n 9 && return
    printf 'Run %s: waiting for the launch or stop that holds the run (at most %s s)\n' "$run_id" "$1"
    flock -w "$1" 9 || fail "run $run_id is still held by another launch or stop after $1 s" 1
}

# The runs of the run directories given whose lock a launch, stop, retry or collect holds now, as " ID " words
# in held_runs; found in the kernel's list of locks, so that no lock is taken, even for a moment.
held_runs_of() { # run-directory...
    local locks=() lock line fields listed=' ' run
    held_runs=' '
    for run in "$@"; do [ ! -e "$run/lock" ] || locks+=("$run/lock"); done
    [ ${#locks[@]} -gt 0 ] || return 0
    if [ -r /proc/locks ]; then
        while read -r -a fields; do
            # "N: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END" of a lock held ("->" for one waited for).
            [ "${fields[1]}" = FLOCK ] && listed+="${fields[5]} "
        done </proc/locks
        while read -r major minor inode lock; do
            printf -v line '%02x:%02x:%s' "$major" "$minor" "$inode"
            run=${lock%/lock}
            [[ $listed != *" $line "* ]] || held_runs+="${run##*/} "
        done < <(stat -c '%Hd %Ld %i %n' -- "${locks[@]}" 2>/dev/null)
    else
        for lock in "${locks[@]}"; do
            run=${lock%/lock}
            flock -n -s "$lock" true 2>/dev/null || held_runs+="${run##*/} "
        done
    fi
}

# Whether a launch, stop, retry or collect holds the run now.
run_is_held() { # run-directory
    held_runs_of "$1"
    [[ $held_runs == *" ${1##*/} "* ]]
}

# The launch's verdict on the machine, in result: started, planned, or why not; empty while there is none.
machine_result() { # run-directory machine
    result=''
    { read -r result <"$1/machines/$2/result"; } 2>/dev/null
}

# Records the launch's verdict on the machine in its directory of the record and prints the machine's line:
# started, with its slaves, whether they are contained, and the note given, or why not, with the slaves that
# had started before the failure (they run on, recorded, until a stop). Status 0 when it started.
record_verdict() { # directory machine started|reason slaves-started contained:yes|no [note]
    local reason=$3
    if [ "$reason" = started ]; then
        record_small_file "$1/result" 'started\n'
        if [ "$5" = no ]; then
            printf '%s: started %s, uncontained (unshare is missing or refused there)%s\n' "$2" \
                "$(counted "$4" slave)" "${6:-}"
        else
            printf '%s: started %s%s\n' "$2" "$(counted "$4" slave)" "${6:-}"
        fi
        return 0
    fi
    if [ "$4" -gt 0 ] && [[ $reason != *" after "* ]]; then
        reason="$reason, after $(counted "$4" slave) had started"
    fi
    record_small_file "$1/result" '%s\n' "$reason"
    printf '%s: not started: %s\n' "$2" "$reason"
    return 1
}

# Marks the machine's record here as unsettled: its launch ended before the machine's own report did, so that
# the machine may hold slaves that this record lacks, until a stop or a status has read its record.
record_unsettled() { # directory
    record_mark "$1/unsettled"
}

# The verdict of every machine of the list that has none yet: not contacted, when its job never reached it
# (an engine that failed, an orphaned engine's machines), else the engine's failure, or no verdict within
# MACHINE_TIMEOUT with the slaves recorded here so far; its line is printed.
record_missing_verdicts() { # engine-failure machine...
    local machine reason directory slaves
    for machine in "${@:2}"; do
        machine_result "$run_directory" "$machine"
        [ -z "$result" ] || continue
        directory=$run_directory/machines/$machine
        record_directories "$directory"
        if [ ! -e "$directory/slaves" ]; then
            reason="not contacted${1:+: the engine failed: $1}"
        elif [ -n "$1" ]; then
            reason="the engine failed: $1"
        else
            recorded_slaves_into slaves "$run_directory" "$machine"
            reason="no verdict within MACHINE_TIMEOUT ($MACHINE_TIMEOUT s) after $(counted "${#slaves[@]}" slave)"
        fi
        [ ! -e "$directory/slaves" ] || record_unsettled "$directory"
        record_small_file "$directory/result" '%s\n' "$reason"
        printf '%s: not started: %s\n' "$machine" "$reason"
    done
}

# Whether every slave recorded for the machine has an end record where this computer can read it: in the
# record's copy of its logs, or in the run's REMOTE_DIRECTORY when this computer shares it.
slaves_all_ended() { # run-directory machine remote-directory
    local -A attempts=()
    local slave remote=$3/runs/${1##*/}/machines/$2/logs
    recorded_attempts_into attempts "$1" "$2"
    for slave in "${!attempts[@]}"; do
        [ -e "$1/machines/$2/logs/slave-$slave.end" ] || [ -e "$remote/slave-$slave.end" ] || return 1
    done
}

# Whether the run may still have something running, as far as the record here tells, without asking any
# machine: its launch (or its engine, or a retry) is under way, its master runs, or a machine that the run
# reached may hold slaves that run: one whose launch ended before the machine's report did (its record there
# may hold more than this one), or one with a slave whose end is not recorded where this computer can read
# it; unless a complete stop has ended the run since, or a status found every slave ended (runs/RUN_ID/ended),
# or a stop has ended the machine's part, or forgot it (machines/NAME/stopped, forgotten). A plan-only run
# never is. The second argument may name the runs held already, as held_runs_of gives them.
run_is_active() { # run-directory [held-runs]
    [ ! -e "$1/plan-only" ] || return 1
    if [ -n "${2:-}" ]; then [[ $2 != *" ${1##*/} "* ]] || return 0; else ! run_is_held "$1" || return 0; fi
    master_runs "$1" && return 0
    [ ! -e "$1/stopped" ] && [ ! -e "$1/ended" ] || return 1
    local directory machine remote='' result
    while IFS= read -r machine; do
        directory=$1/machines/$machine
        machine_may_hold_slaves "$1" "$machine" || continue
        [ ! -e "$directory/stopped" ] || continue
        machine_result "$1" "$machine"
        if [ -z "$result" ] || [ -e "$directory/unsettled" ]; then return 0; fi
        [ -s "$directory/slaves" ] || continue
        [ -n "$remote" ] || remote=$(recorded_setting "$1" REMOTE_DIRECTORY "$script_directory")
        slaves_all_ended "$1" "$machine" "$remote" || return 0
    done <"$1/machine-list"
    return 1
}

# The run's numbers as a status found them when it established the run's end, from runs/RUN_ID/ended:
# ended_machines, ended_started, ended_asked and ended_master; status 1 when there is none.
read_ended() { # run-directory
    local field
    ended_machines='' ended_started='' ended_asked='' ended_master=''
    [ -s "$1/ended" ] || return 1
    while IFS= read -r field; do
        case $field in
            machines=*) ended_machines=${field#*=} ;;
            started=*) ended_started=${field#*=} ;;
            asked=*) ended_asked=${field#*=} ;;
            master=*) ended_master=${field#*=} ;;
        esac
    done <"$1/ended"
    [ -n "$ended_asked" ]
}

# Records that the run has ended, with its numbers, once: while no launch, stop or retry holds the run, and only
# when nothing was written in the run's directory since the moment given (a file of that time), as a retry
# does before it starts anything. It takes no lock: a launch or a retry that begins meanwhile removes the file
# again before it gives the run back.
record_ended() { # run-directory since-file machines started asked master
    [ ! -e "$1/ended" ] && [ ! "$1" -nt "$2" ] || return 0
    ! run_is_held "$1" || return 0
    ( record_file "$1/ended" 'machines=%s\nstarted=%s\nasked=%s\nmaster=%s\n' "$3" "$4" "$5" "$6" ) 2>/dev/null
    return 0
}

# Unpacks a machine's logs from DIRECTORY/logs.tar into DIRECTORY/logs/ of the record, regular files and
# directories only, and says how much came.
unpack_logs() { # machine directory [tries-note]
    local files bytes
    record_directories "$2/logs"
    if ! tar -tvf "$2/logs.tar" >"$2/logs.list" 2>/dev/null || grep -q -v -E '^[-d]' "$2/logs.list" ||
        ! tar -xf "$2/logs.tar" -C "$2/logs" --no-same-owner --no-same-permissions 2>"$2/collect-tar.log"; then
        printf '%s: not copied: what came back is not a plain archive of logs%s\n' "$1" "${3:-}"
        return 1
    fi
    files=$(grep -c '^-' "$2/logs.list")
    bytes=$(awk '/^-/ { sum += $3 } END { print sum + 0 }' "$2/logs.list")
    rm -f "$2/logs.tar" "$2/logs.list"
    printf '%s: copied %s, %s bytes%s\n' "$1" "$(counted "$files" file)" "$bytes" "${3:-}"
}

# Whether the machine may hold slaves of the run, for a status or a stop to ask: the launch reached it (a
# machine starts nothing before that is recorded here), or the record here holds slaves of it, and no stop
# forgot it.
machine_may_hold_slaves() { # run-directory machine
    local directory=$1/machines/$2
    { [ -e "$directory/reached" ] || [ -s "$directory/slaves" ]; } && [ ! -e "$directory/forgotten" ]
}
