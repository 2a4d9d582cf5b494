# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash source-path=SCRIPTDIR/.. disable=SC2034,SC2154 # shares its variables with the other modules
# Runs here: the Slurm engine (ENGINE=slurm), which load_engine (lib/settings.sh) sources. A machine is a
# Slurm node, and every node's slaves of a run are the tasks of one batch job of its own on that node (sbatch
# of remote/batch.sh, then srun of remote/task.sh inside the job), named ga-RUN_ID-NODE, so that each node
# gets its own verdict and every job of a run is found by its name, also one whose id a launch did not live
# to record. REMOTE_DIRECTORY is shared by this computer and the nodes: the tasks write their logs, end
# records and reports to REMOTE_DIRECTORY/runs/RUN_ID/machines/NAME/logs/, where this computer reads them.
# The record here keeps every job of the run with its name (runs/RUN_ID/machines/NAME/jobs, "ID NAME" lines)
# and the cluster that took it (runs/RUN_ID/cluster): stop, status and retry act on the jobs of that cluster
# whose name is the run's, for the user who runs them. A launch submits 8 jobs at once and asks squeue at
# most twice a second, one call for all of the run's jobs; status asks squeue once, stop cancels with one
# scancel; no pass starts a program for each node. Every engine defines the same settings, tools and
# engine_* functions.

engine_settings=(SLURM_PARTITION SLURM_ACCOUNT SLURM_QOS SLURM_RESERVATION SLURM_OPTIONS SLURM_START_TIMEOUT
    MACHINE_TIMEOUT)
engine_tools=(sbatch:slurm-client squeue:slurm-client scancel:slurm-client scontrol:slurm-client xargs:findutils
    setsid:util-linux)

# The sbatch options that the engine sets itself, with their short forms.
engine_owned_options=(job-name:J nodelist:w ntasks:n output:o export: overcommit:O chdir:D)
# How many sbatch run at once.
submissions_at_once=8

# The words of the text as a POSIX shell reads a simple command's words, with nothing expanded or run:
# blanks separate words; '...' keeps everything up to the next '; "..." keeps everything up to the next
# unescaped ", where a backslash escapes only $ ` " \; elsewhere a backslash keeps the next character. Into
# the array named; status 1, with words_problem saying why, for a quote left open, a last backslash, or what a
# shell would expand or run ($ or ` outside single quotes, or an unquoted ; | & < > ( or )).
shell_words_into() { # array text
    local -n shell_words=$1
    local text=$2 word='' in_word='' character quote='' index length=${#2}
    shell_words=() words_problem=''
    for ((index = 0; index < length; index++)); do
        character=${text:index:1}
        if [ "$quote" = "'" ]; then
            if [ "$character" = "'" ]; then quote=''; else word+=$character; fi
            continue
        fi
        if [ "$quote" = '"' ]; then
            case $character in
                '"') quote='' ;;
                \\)
                    if [[ ${text:index+1:1} == [\$\`\"\\] ]]; then
                        index=$((index + 1))
                        word+=${text:index:1}
                    else
                        word+=$character
                    fi ;;
                '$' | '`') break ;;
                *) word+=$character ;;
            esac
            continue
        fi
        case $character in
            ' ' | $'\t')
                [ -z "$in_word" ] || shell_words+=("$word")
                word='' in_word='' ;;
            "'" | '"') quote=$character in_word=yes ;;
            \\)
                if [ $((index + 1)) -ge "$length" ]; then
                    words_problem="it ends with a backslash"
                    return 1
                fi
                index=$((index + 1))
                word+=${text:index:1} in_word=yes ;;
            '$' | '`' | ';' | '|' | '&' | '<' | '>' | '(' | ')') break ;;
            *) word+=$character in_word=yes ;;
        esac
    done
    if [ "$index" -lt "$length" ]; then
        words_problem="$character outside single quotes would make a shell expand or run something, and nothing is \
run here: put such text between single quotes"
        return 1
    fi
    if [ -n "$quote" ]; then
        words_problem="a quote is not closed"
        return 1
    fi
    [ -z "$in_word" ] || shell_words+=("$word")
}

# Whether one of the words is an option that the engine sets itself, in any form that sbatch takes
# (--NAME=VALUE, --NAME VALUE, an abbreviation of NAME, -X VALUE, -XVALUE, or -X after flags such as -v):
# sets owned_option to its long name and owned_word to the word.
owned_option_in() { # word...
    local word name entry index character
    for word in "$@"; do
        case $word in
            --?*)
                name=${word#--}
                name=${name%%=*}
                for entry in "${engine_owned_options[@]}"; do
                    [[ ${entry%%:*} == "$name"* ]] || continue
                    owned_option=${entry%%:*} owned_word=$word
                    return 0
                done ;;
            -?*)
                # Flags without a value may come first; the first option that takes one takes the rest.
                for ((index = 1; index < ${#word}; index++)); do
                    character=${word:index:1}
                    for entry in "${engine_owned_options[@]}"; do
                        [ "${entry#*:}" = "$character" ] || continue
                        owned_option=${entry%%:*} owned_word=$word
                        return 0
                    done
                    [[ $character == [hHIkQsuVvW] ]] || break
                done ;;
        esac
    done
    return 1
}

# The value of a setting as launch_universal.conf writes it, less nothing (no pair of quotes taken off), into
# the variable named.
raw_setting_into() { # variable name
    local line
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        line=${line#"${line%%[![:space:]]*}"}
        if [[ $line == "$2="* ]]; then
            printf -v "$1" '%s' "${line#*=}"
            return
        fi
    done <"$settings_file"
}

# The engine's settings, wherever they were read from; ends the script on a bad one. SLURM_OPTIONS is read
# from its text as written, as shell words, and may not set what the engine sets. At a launch, the ssh
# settings that launch_universal.conf sets are named as ignored.
engine_check_settings() { # where
    local name ignored=()
    check_count_setting SLURM_START_TIMEOUT "$1"
    check_count_setting MACHINE_TIMEOUT "$1"
    if [ "$1" = "in $settings_file" ] && [[ " ${settings_given[*]:-} " == *" SLURM_OPTIONS "* ]]; then
        raw_setting_into SLURM_OPTIONS SLURM_OPTIONS
    fi
    shell_words_into sbatch_options "$SLURM_OPTIONS" ||
        fail "SLURM_OPTIONS $1: $words_problem: $(quoted "$SLURM_OPTIONS")"
    if owned_option_in "${sbatch_options[@]}"; then
        fail "SLURM_OPTIONS $1: the engine sets --$owned_option itself (given as $(quoted "$owned_word")): leave it out"
    fi
    for name in SSH_CONFIG FANOUT CONNECT_TIMEOUT; do
        [[ " ${settings_given[*]:-} " != *" $name "* ]] || ignored+=("$name")
    done
    if [ ${#ignored[@]} -gt 0 ]; then
        printf 'Settings: ENGINE=slurm ignores %s, which only the ssh engine uses\n' "${ignored[*]}"
    fi
}

# Whether the engine takes the name as a machine: one Slurm node name; when not, name_problem says why.
engine_takes_name() { # name
    local LC_ALL=C
    [[ $1 =~ ^[A-Za-z0-9_]([A-Za-z0-9_.-]*[A-Za-z0-9_])?$ ]] && return 0
    name_problem="not a Slurm node name (one node, not a host list such as n[1-4] or a,b)"
    return 1
}

# A Slurm command, bounded by MACHINE_TIMEOUT, its output into the variable named; its complaints go to the
# file named, and its last words, less the command's own prefix, to slurm_said when it fails.
slurm_into() { # variable error-file command [argument...]
    local -n slurm_output=$1
    local errors=$2 status=0
    shift 2
    # A user's defaults for squeue and scancel (SQUEUE_STATES, SCANCEL_INTERACTIVE and the like) would change
    # what the engine's own calls list or cancel; the engine's commands run without them.
    slurm_output=$(
        unset "${!SQUEUE_@}" "${!SCANCEL_@}"
        timeout "$MACHINE_TIMEOUT" "$@" 2>"$errors"
    ) || status=$?
    slurm_said=''
    [ "$status" -ne 0 ] || return 0
    slurm_failed "$status" "$errors" "$1"
    return "$status"
}

# What a Slurm command that failed said, in slurm_said, from its exit status and its complaints (their last
# line, less the command's own prefix); status 1.
slurm_failed() { # status error-file program
    local line last=''
    { while IFS= read -r line; do [ -z "$line" ] || last=$line; done <"$2"; } 2>/dev/null
    last=${last#*: error: }
    [ "$1" -ne 124 ] || last="no answer from Slurm within MACHINE_TIMEOUT ($MACHINE_TIMEOUT s)"
    slurm_said="$3: ${last:-ended with status $1}"
    return 1
}

# Whether what Slurm said is that it could not reach its controller.
controller_unreachable() { # words
    [[ $1 == *'Unable to contact slurm controller'* || $1 == *'no answer from Slurm within'* ||
        $1 == *'Socket timed out'* || $1 == *'Connection refused'* || $1 == *'Zero Bytes were transmitted'* ]]
}

# Cancels the jobs of the ids given, in one scancel: status 0 also when Slurm has ended or forgotten some of
# them already; else status 1, with slurm_said.
cancel_jobs() { # id...
    local said line errors=$run_directory/scancel.log status=0
    slurm_into said "$errors" scancel --me "$@" || status=$?
    [ "$status" -ne 0 ] || return 0
    [ "$status" -ne 124 ] || return 1
    while IFS= read -r line; do
        case $line in
            '' | *'already completing or completed'* | *'Invalid job id'*) ;;
            *) return 1 ;;
        esac
    done <"$errors"
    return 0
}

# The logs directory of a node of the run in run_directory, in the shared REMOTE_DIRECTORY, into logs.
node_logs() { # node
    logs=$REMOTE_DIRECTORY/runs/$run_id/machines/$1/logs
}

# The whole minutes of a time as Slurm writes it (MINUTES, MINUTES:SECONDS, HOURS:MINUTES:SECONDS, DAYS-HOURS,
# DAYS-HOURS:MINUTES, DAYS-HOURS:MINUTES:SECONDS), into the variable named; nothing for UNLIMITED or what is
# not a time.
slurm_minutes_into() { # variable time
    local -n minutes_of=$1
    local pattern='^(([0-9]+)-)?([0-9]+)(:([0-9]+))?(:([0-9]+))?$' days hours=0 minutes
    minutes_of=''
    [[ $2 =~ $pattern ]] || return 0
    days=${BASH_REMATCH[2]:-0}
    if [ -n "${BASH_REMATCH[1]}" ] || [ -n "${BASH_REMATCH[7]}" ]; then
        hours=${BASH_REMATCH[3]} minutes=${BASH_REMATCH[5]:-0}
    else
        minutes=${BASH_REMATCH[3]}
    fi
    minutes_of=$((10#$days * 1440 + 10#$hours * 60 + 10#$minutes))
}

# What Slurm says before a launch or a retry, asked of it at once: the controller's cluster, every node's line
# of "scontrol -o show node" (in node_line) and every partition's (in partition_line), with the default
# partition; their output and complaints go to the record, in PREFIXsurvey-config, -node and -partition (and
# .log). Sets survey_said and returns 1 when Slurm cannot be asked.
slurm_survey() { # prefix
    local prefix=$1 kind line status
    local -A asking=()
    survey_said='' survey_cluster='' default_partition=''
    node_line=() partition_line=()
    for kind in config node partition; do
        if [ "$kind" = config ]; then set -- show config; else set -- -o show "$kind"; fi
        (
            unset "${!SQUEUE_@}" "${!SCANCEL_@}"
            exec timeout "$MACHINE_TIMEOUT" scontrol "$@"
        ) >"${prefix}survey-$kind" 2>"${prefix}survey-$kind.log" &
        asking[$kind]=$!
    done
    for kind in config node partition; do
        status=0
        wait "${asking[$kind]}" || status=$?
        if [ "$status" -ne 0 ] && [ -z "$survey_said" ]; then
            slurm_failed "$status" "${prefix}survey-$kind.log" scontrol
            survey_said=$slurm_said
        fi
    done
    [ -z "$survey_said" ] || return 1
    while IFS= read -r line; do
        [[ $line =~ ^ClusterName\ *=\ *(.*)$ ]] && survey_cluster=${BASH_REMATCH[1]}
    done <"${prefix}survey-config"
    while IFS= read -r line; do
        [[ $line =~ ^NodeName=([^ ]+) ]] && node_line[${BASH_REMATCH[1]}]=$line
    done <"${prefix}survey-node"
    while IFS= read -r line; do
        [[ $line =~ ^PartitionName=([^ ]+) ]] || continue
        partition_line[${BASH_REMATCH[1]}]=$line
        [[ $line != *' Default=YES '* ]] || default_partition=${BASH_REMATCH[1]}
    done <"${prefix}survey-partition"
}
declare -gA node_line=() partition_line=()

# The partitions that sbatch will take, as sbatch chooses them (a --partition of SLURM_OPTIONS, else
# SLURM_PARTITION, else SBATCH_PARTITION, else the cluster's default), comma-separated, in partitions.
effective_partitions() {
    local index
    partitions=${SLURM_PARTITION:-${SBATCH_PARTITION:-$default_partition}}
    for ((index = 0; index < ${#sbatch_options[@]}; index++)); do
        case ${sbatch_options[index]} in
            --partition=* | --partitio=* | --partiti=* | --partit=* | --parti=* | --part=*)
                partitions=${sbatch_options[index]#*=} ;;
            -p?*) partitions=${sbatch_options[index]#-p} ;;
            -p | --partition) partitions=${sbatch_options[index + 1]:-$partitions} ;;
        esac
    done
}

# The job's time limit (--time) for the slaves given of the MINUTES and DELAY of the run: the minutes, the
# last slave's DELAY and a minute more as a backstop, within the smallest MaxTime of the partitions; nothing
# with MINUTES 0 (the partition's own limit holds). Sets job_minutes; status 1 when not even the minutes and
# the DELAY fit, with time_problem saying why; time_note says when the backstop was left out.
job_time_limit() { # minutes delay slaves
    local needed last_delay=$(($2 * ($3 - 1))) partition limit smallest='' smallest_partition='' delay_words=''
    job_minutes='' time_problem='' time_note=''
    [ "$1" -gt 0 ] || return 0
    needed=$(($1 + (last_delay + 59) / 60))
    job_minutes=$((needed + 1))
    for partition in ${partitions//,/ }; do
        [[ ${partition_line[$partition]:-} =~ \ MaxTime=([^ ]+) ]] || continue
        slurm_minutes_into limit "${BASH_REMATCH[1]}"
        [ -n "$limit" ] || continue
        if [ -z "$smallest" ] || [ "$limit" -lt "$smallest" ]; then smallest=$limit smallest_partition=$partition; fi
    done
    [ -n "$smallest" ] && [ "$job_minutes" -gt "$smallest" ] || return 0
    [ "$last_delay" -eq 0 ] || delay_words=" with the last slave's DELAY ($last_delay s)"
    if [ "$needed" -gt "$smallest" ]; then
        time_problem="MINUTES $1 needs $needed minutes$delay_words; partition $smallest_partition allows $smallest"
        return 1
    fi
    [ "$last_delay" -eq 0 ] || delay_words=" and the last slave's DELAY ($last_delay s)"
    time_note="MINUTES $1 needs $job_minutes minutes with the backstop$delay_words; partition $smallest_partition \
allows $smallest: the jobs get $smallest minutes"
    job_minutes=$smallest
}

# Before a launch records its settings: the nodes write into REMOTE_DIRECTORY, which this computer must see;
# Slurm is asked about its nodes and partitions, and MINUTES checked against the partitions' MaxTime (a launch
# that cannot fit ends here with exit status 2, its record removed: nothing has started); the cluster that
# takes the run is recorded.
engine_prepare_launch() {
    [ -d "$REMOTE_DIRECTORY" ] || fail "ENGINE=slurm needs REMOTE_DIRECTORY to be a directory that this \
computer shares with the nodes; $REMOTE_DIRECTORY is not a directory here"
    [ "$PLAN_ONLY" = no ] || return 0
    surveyed=yes
    slurm_survey "$run_directory/" || return 0
    effective_partitions
    if ! job_time_limit "$minutes" "$delay" "$slaves"; then
        rm -rf -- "$run_directory"
        fail "$time_problem: nothing was started"
    fi
    [ -z "$time_note" ] || printf 'Settings: %s\n' "$time_note"
    record_file "$run_directory/cluster" 'ClusterName=%s\nSLURM_CONF=%s\n' "$survey_cluster" "${SLURM_CONF:-}"
}
surveyed=''

# The cluster that took the recorded run, and the SLURM_CONF it was taken with (which the engine's Slurm
# commands use again: a run is stopped by the controller that took it); sets recorded_cluster, empty for a run
# of the earlier engine, which recorded none.
use_recorded_cluster() { # run-directory
    local line conf='' given=''
    recorded_cluster=''
    [ -s "$1/cluster" ] || return 0
    while IFS= read -r line; do
        case $line in
            ClusterName=*) recorded_cluster=${line#*=} ;;
            SLURM_CONF=*) conf=${line#*=} given=yes ;;
        esac
    done <"$1/cluster"
    [ -n "$given" ] || return 0
    if [ -n "$conf" ]; then export SLURM_CONF=$conf; else unset SLURM_CONF; fi
}

# Whether the controller that answers now is the recorded run's: its cluster is the one that took the run.
# Sets cluster_problem when it is not, or when it cannot be asked (status 1 then). A run recorded by the
# earlier engine recorded no cluster: its jobs are those of its record, named ga-RUN_ID, which a stop or a
# retry says.
same_cluster() { # run-directory error-file [warn]
    local text line cluster=''
    cluster_problem=''
    use_recorded_cluster "$1"
    if [ ! -s "$1/cluster" ]; then
        [ -z "${3:-}" ] || printf '%s: run %s was recorded by an earlier Slurm engine: its jobs are those of its \
record, named ga-%s\n' "$program" "${1##*/}" "${1##*/}" >&2
        return 0
    fi
    if ! slurm_into text "$2" scontrol show config; then
        cluster_problem="controller not reachable ($slurm_said)"
        return 1
    fi
    while IFS= read -r line; do
        [[ $line =~ ^ClusterName\ *=\ *(.*)$ ]] && cluster=${BASH_REMATCH[1]}
    done <<<"$text"
    [ "$cluster" = "$recorded_cluster" ] && return 0
    cluster_problem="run ${1##*/} was started on the Slurm cluster $recorded_cluster; the controller here is cluster \
$cluster's"
    return 1
}

# The run's jobs that Slurm lists now (all states, ended ones too while it keeps them), by their names, for
# this user: "ID NAME STATE REASON" lines in jobs_listed, for the nodes given: ga-RUN_ID-NODE, and for a run
# of the earlier engine also ga-RUN_ID, the name of all of its jobs. Status 1, with slurm_said, when squeue
# fails.
list_run_jobs() { # run-directory error-file node...
    local run=$1 errors=$2 node names=''
    shift 2
    for node in "$@"; do names+="ga-${run##*/}-$node,"; done
    [ -s "$run/cluster" ] || names+="ga-${run##*/},"
    jobs_listed=''
    [ $# -gt 0 ] || return 0
    slurm_into jobs_listed "$errors" squeue --noheader --me --states=all --name="${names%,}" --format='%i %j %T %r'
}

# Why Slurm cannot run the node's tasks now, from the node's line of "scontrol -o show node" and the
# partitions asked for (the default one when none is), in node_problem; status 1 then.
node_problem_of() { # node line partitions
    local state='' partitions='' reason='' partition
    node_problem=''
    if [ -z "$2" ]; then
        node_problem="unknown node: Slurm has no node $1"
        return 1
    fi
    [[ $2 =~ (^| )State=([^ ]*) ]] && state=${BASH_REMATCH[2]}
    [[ $2 =~ (^| )Partitions=([^ ]*) ]] && partitions=${BASH_REMATCH[2]}
    [[ $2 =~ (^| )Reason=(.*)$ ]] && reason=${BASH_REMATCH[2]}
    case $state in
        *DRAIN*) node_problem="node drained (Slurm: State=$state${reason:+, Reason=$reason})" ;;
        DOWN* | *FAIL* | *'*') node_problem="node down (Slurm: State=$state${reason:+, Reason=$reason})" ;;
        FUTURE* | *POWERED_DOWN* | *POWER_DOWN*) node_problem="node not in service (Slurm: State=$state)" ;;
    esac
    [ -z "$node_problem" ] || return 1
    # No partition asked for and none is the default: sbatch says whether the job fits.
    [ -n "$3" ] || return 0
    for partition in ${3//,/ }; do
        [[ ,$partitions, != *",$partition,"* ]] || return 0
    done
    node_problem="not in the partition ${3//,/ or } (Slurm: Partitions=${partitions:-none})"
    return 1
}

# The machines' own functions for a slave's failure and its earlier attempts, here, where the shared
# REMOTE_DIRECTORY is seen.
# shellcheck source=remote/attempts.sh
. "$remote_directory/attempts.sh"

# The slaves of the node that a retry of the ended slaves starts again: those whose end record says that they
# failed (remote/attempts.sh), that Slurm's own time limit ended (slurm=TIMEOUT), and those with no end
# record whose job has ended (lost with the node, say). Into indexes.
failed_slaves() { # logs node-has-a-running-job:yes|no
    local logs=$1 index line limited
    indexes=''
    for ((index = 1; index <= GA_SLAVES; index++)); do
        if [ ! -e "$logs/slave-$index.end" ]; then
            [ "$2" = yes ] || indexes+="$index "
            continue
        fi
        if failed "$index"; then
            indexes+="$index "
            continue
        fi
        limited=''
        while IFS= read -r line; do [ "$line" != slurm=TIMEOUT ] || limited=yes; done <"$logs/slave-$index.end"
        [ -z "$limited" ] || indexes+="$index "
    done
}

# The scripts that the nodes' jobs run, once for the launch (or the retry), in the run's directory of the shared
# REMOTE_DIRECTORY, beside the nodes' logs: slurm-batch.sh (remote/batch.sh, which every batch script sources),
# slurm-task.sh (remote/task.sh, every task) and slave.sh (remote/slave.sh, every slave's wrapper), each after
# remote/proc.sh. A batch script is then a few lines of its node's values.
write_node_scripts() {
    local node_script
    node_scripts=$REMOTE_DIRECTORY/runs/$run_id
    remote_script_into node_script -- proc clock contain batch
    record_file "$node_scripts/slurm-batch.sh" '%s' "$node_script"
    remote_script_into node_script -- proc task
    record_file "$node_scripts/slurm-task.sh" '%s' "$node_script"
    remote_script_into node_script -- proc slave
    record_file "$node_scripts/slave.sh" '%s' "$node_script"
}

# Writes the batch script of the node's job for the slaves of the list of indexes to job.sh in the node's
# directory of the record: the values, quoted, one a line, then the line that sources slurm-batch.sh. The
# run's values are quoted once, for every node.
write_batch_script() { # node logs indexes shape:cpus|whole count
    local prelude='' name value quoted
    if [ -z "$run_prelude" ]; then
        for name in master_host slaves delay minutes run_id slave_command scripts; do
            case $name in
                master_host) value=$GA_MASTER_HOST ;;
                slaves) value=$GA_SLAVES ;;
                delay) value=$GA_DELAY ;;
                minutes) value=$GA_SLAVE_MINUTES ;;
                run_id) value=$run_id ;;
                slave_command) value=$SLAVE_COMMAND ;;
                scripts) value=$node_scripts ;;
            esac
            sh_quote_into quoted "$value"
            run_prelude+="$name=$quoted"$'\n'
        done
        sh_quote_into quoted "$node_scripts/slurm-batch.sh"
        run_prelude+=". $quoted"$'\n'
    fi
    for name in node logs count indexes shape; do
        case $name in
            node) value=$1 ;;
            logs) value=$2 ;;
            count) value=$5 ;;
            indexes) value=$3 ;;
            shape) value=$4 ;;
        esac
        sh_quote_into quoted "$value"
        prelude+="$name=$quoted"$'\n'
    done
    { printf '#!/bin/sh\n# The slaves of run %s on %s.\nset -u\n%s%s' "$run_id" "$1" "$prelude" "$run_prelude" \
        >"$run_directory/machines/$1/job.sh"; } 2>/dev/null || record_failed "$run_directory/machines/$1/job.sh"
}
run_prelude=''

# A whole small file of the record, written by one printf: a reader sees it empty or whole, and an empty
# result, reached or contained reads as none yet, as a missing one does (no program per node, where
# record_file renames).
record_small_file() { # path format [argument...]
    local path=$1
    shift
    # shellcheck disable=SC2059 # the format is the caller's
    { printf "$@" >"$path"; } 2>/dev/null || record_failed "$path"
}

# Records and prints the node's verdict: started, with its slaves and their CPUs, or why not.
node_verdict() { # node started|reason slaves-started
    local directory=$run_directory/machines/$1 contained='' note plural
    { read -r contained <"$directory/contained"; } 2>/dev/null
    if [ "$2" != started ]; then
        record_verdict "$directory" "$1" "$2" "$3" "$contained"
        return
    fi
    record_small_file "$directory/result" 'started\n'
    # As counted says it, without a subshell for every node.
    if [ "$3" -eq 1 ]; then plural=''; else plural=s; fi
    if [ "${shape_of[$1]}" = cpus ]; then
        note=" on $3 CPU$plural"
    else
        note=" on the whole node, sharing its ${cpus_of[$1]} CPUs"
    fi
    [ "$contained" != no ] || note+=", uncontained (unshare is missing or refused there)"
    printf '%s: started %s slave%s%s\n' "$1" "$3" "$plural" "$note"
}

# Starts the slaves of the run in run_directory (GA_MASTER_HOST, GA_SLAVES, GA_DELAY, GA_SLAVE_MINUTES and
# GA_RUN_ID set) on every node of the NUL-terminated list: "all" of them, or the "failed" ones, for a retry.
# Every node is checked first (known, up, not drained, in the partition), and each good one gets a job:
# --ntasks for a CPU a slave where it has the CPUs, else the whole node (--exclusive), its slaves sharing all
# of its CPUs. The jobs are submitted 8 at once, each recorded with its name as soon as sbatch gives its id; a
# node counts as started once every task has reported, and one whose tasks have not all reported within
# SLURM_START_TIMEOUT is not started, and its job is cancelled. Prints a line per node and records its result;
# sets engine_said when Slurm itself could not be asked.
engine_start_machines() { # names-file all|failed log-prefix
    local nodes node logs indexes index directory count job id name state reason shape
    local -a directories=() common=()
    local -A job_of=() logs_of=() expected=() seen=() started=() reported=() deadline=() ended=() alive=()
    local -A cpus_of=() shape_of=() jobs_before=()
    mapfile -d '' -t nodes <"$1"
    engine_said=''
    if [ "$PLAN_ONLY" = yes ]; then
        for node in "${nodes[@]}"; do
            record_directories "$run_directory/machines/$node"
            printf 'plan: %s: %s as Slurm tasks, each running in %s: %s\n' "$node" "$(counted "$GA_SLAVES" slave)" \
                "$REMOTE_DIRECTORY" "$SLAVE_COMMAND"
            record_file "$run_directory/machines/$node/result" 'planned\n'
        done
        return 0
    fi
    [ ${#nodes[@]} -gt 0 ] || return 0
    local engine_log=$run_directory/${3}engine.log
    # A retry asks again, of the cluster that took the run.
    if [ -z "$surveyed" ]; then
        if ! same_cluster "$run_directory" "$engine_log" warn; then
            engine_said=$cluster_problem
            printf 'engine: %s\n' "$engine_said"
            return 0
        fi
        slurm_survey "$run_directory/${3}" && surveyed=yes
    fi
    if [ -n "$survey_said" ]; then
        engine_said=$survey_said
        printf 'engine: %s\n' "$engine_said"
        return 0
    fi
    effective_partitions
    if ! job_time_limit "$GA_SLAVE_MINUTES" "$GA_DELAY" "$GA_SLAVES"; then
        engine_said=$time_problem
        printf 'engine: %s\n' "$engine_said"
        return 0
    fi
    # Which slaves of a retry's nodes failed: those with no end record count when their node has no job left.
    if [ "$2" = failed ]; then
        if ! list_run_jobs "$run_directory" "$engine_log" "${nodes[@]}"; then
            engine_said=$slurm_said
            printf 'engine: %s\n' "$engine_said"
            return 0
        fi
        while read -r id name state reason; do
            case $state in PENDING | RUNNING | CONFIGURING | COMPLETING | SUSPENDED | RESIZING | REQUEUED | \
                REQUEUE_HOLD | REQUEUE_FED | SIGNALING | STAGE_OUT)
                alive[${name#"ga-$run_id-"}]=yes ;;
            esac
        done <<<"$jobs_listed"
    fi

    for node in "${nodes[@]}"; do
        node_logs "$node"
        directories+=("$run_directory/machines/$node" "$logs")
    done
    record_directories "${directories[@]}"
    write_node_scripts
    common=(--parsable --no-requeue --nodes=1 --chdir="$REMOTE_DIRECTORY" --open-mode=append)
    [ -z "$SLURM_PARTITION" ] || common+=(--partition="$SLURM_PARTITION")
    [ -z "$SLURM_ACCOUNT" ] || common+=(--account="$SLURM_ACCOUNT")
    [ -z "$SLURM_QOS" ] || common+=(--qos="$SLURM_QOS")
    [ -z "$SLURM_RESERVATION" ] || common+=(--reservation="$SLURM_RESERVATION")
    # A backstop only: every slave has its own limit from its own start, and the last one starts last.
    [ -z "$job_minutes" ] || common+=(--time="$job_minutes")
    common+=("${sbatch_options[@]}")
    # Each node's job is submitted as soon as its batch script is written.
    start_submissions "${#nodes[@]}" "${common[@]}"
    for node in "${nodes[@]}"; do
        directory=$run_directory/machines/$node
        record_log "$directory/slaves"
        if ! node_problem_of "$node" "${node_line[$node]:-}" "$partitions"; then
            node_verdict "$node" "$node_problem" 0
            continue
        fi
        node_logs "$node"
        if ! { : >"$logs/answer"; } 2>/dev/null; then
            node_verdict "$node" "cannot write the slaves' logs in $REMOTE_DIRECTORY/runs" 0
            continue
        fi
        if [ "$2" = all ]; then
            indexes=''
            for ((index = 1; index <= GA_SLAVES; index++)); do indexes+="$index "; done
        else
            failed_slaves "$logs" "${alive[$node]:-no}"
        fi
        # A slave started before keeps its files of that attempt.
        if [ -s "$directory/slaves" ]; then
            for index in $indexes; do keep_earlier_attempt "$index" "$directory/slaves"; done
        fi
        if [ -z "$indexes" ]; then
            printf '%s: nothing to start again: no slave there failed\n' "$node"
            record_small_file "$directory/result" 'started\n'
            continue
        fi
        read -r -a count <<<"$indexes"
        [[ ${node_line[$node]} =~ \ CPUTot=([0-9]+) ]] && cpus_of[$node]=${BASH_REMATCH[1]}
        shape=cpus
        [ "${#count[@]}" -le "${cpus_of[$node]:-0}" ] || shape=whole
        shape_of[$node]=$shape
        write_batch_script "$node" "$logs" "$indexes" "$shape" "${#count[@]}"
        # What the submission adds to the node's record: a line of jobs, or sbatch's words.
        jobs_before[$node]=0
        index=0
        { while read -r id name; do index=$((index + 1)); done <"$directory/jobs"; } 2>/dev/null
        jobs_before[$node]=$index
        record_small_file "$directory/sbatch.log" ''
        # The job log's name is a pattern for sbatch: a % of the path is its own (with a backslash in it, sbatch
        # takes the name as it is).
        if [[ $logs == *\\* ]]; then name=$logs/job.log; else name=${logs//%/%%}/job-%j.log; fi
        [ -z "$submissions" ] || printf '%s\0' "$node" "${#count[@]}" "$name" "$shape" >&"$submissions"
        expected[$node]=${#count[@]} logs_of[$node]=$logs seen[$node]=0 started[$node]=0
    done
    finish_submissions

    # What sbatch said for every node: its job's id, recorded by the submission, or why not.
    for node in "${!expected[@]}"; do
        job='' index=0 reason=''
        directory=$run_directory/machines/$node
        { while read -r id name; do job=$id index=$((index + 1)); done <"$directory/jobs"; } 2>/dev/null
        if [ "$index" -gt "${jobs_before[$node]}" ]; then
            job_of[$node]=$job
            continue
        fi
        { while IFS= read -r name; do [ -z "$name" ] || reason=$name; done <"$directory/sbatch.log"; } 2>/dev/null
        if [ -n "$reason" ]; then
            node_verdict "$node" "Slurm refused the job: ${reason#*: error: }" 0
        else
            node_verdict "$node" "not submitted: the launch was interrupted" 0
        fi
    done
    local now=${EPOCHREALTIME//[!0-9]/}
    for node in "${!job_of[@]}"; do deadline[$node]=$((now + SLURM_START_TIMEOUT * 1000000)); done
    watch_node_jobs
}

# Starts the submission of the launch's jobs, 8 at once (lib/slurm_submit.sh, run by xargs in a session of
# its own, so that Ctrl+C reaches only the launch, which then lets the sbatch under way finish and be
# recorded, and starts no more): every "NODE TASKS OUTPUT SHAPE" written to the file descriptor in
# submissions, each field followed by a NUL, goes to it, and finish_submissions waits until all are done.
start_submissions() { # node-count option...
    local per_call
    # About 4 calls a slot, so that a slow node does not hold back many others.
    per_call=$(($1 / submissions_at_once / 4))
    [ "$per_call" -ge 1 ] || per_call=1
    shift
    interrupted_traps=$(trap -p INT TERM)
    trap 'submissions_interrupted INT' INT
    trap 'submissions_interrupted TERM' TERM
    exec {submissions}> >(exec setsid --wait xargs -0 -P "$submissions_at_once" -n "$((per_call * 4))" \
        bash "$lib_directory/slurm_submit.sh" "$run_directory" "$run_id" "$$" "$MACHINE_TIMEOUT" "$#" "$@")
    submitter=$!
}
submissions='' submitter='' interrupted_traps=''

# Waits until every submission is done, and gives the interrupts back to the launch.
finish_submissions() {
    [ -z "$submissions" ] || exec {submissions}>&-
    submissions=''
    if [ -n "$submitter" ]; then
        while kill -s 0 "$submitter" 2>/dev/null; do wait "$submitter"; done
    fi
    submitter=''
    eval "$interrupted_traps"
}

# An interrupt while jobs are submitted: no more are, the ones under way are recorded, and then the launch's
# own handling of the interrupt follows.
# shellcheck disable=SC2317 # run by the traps of start_submissions
submissions_interrupted() { # signal
    trap '' INT TERM
    record_mark "$run_directory/submissions-stopped"
    finish_submissions
    kill -s "$1" "$$"
}

# Follows the jobs in job_of (their logs in logs_of) until every node has its verdict: what each node's tasks
# report is recorded as it arrives (in reached, contained and slaves of the node's record), read for every
# node at once by one awk, every 0.1 s; squeue is asked at most twice a second, once for all of the jobs.
watch_node_jobs() {
    local node id name state reason now last_asked=0 listed_ok
    local -a to_cancel=() waiting=()
    local -A state_of=() reason_of=() why=() cancel_id=()
    while [ ${#job_of[@]} -gt 0 ]; do
        read_reports
        for node in "${!job_of[@]}"; do
            if [ "${started[$node]}" -ge "${expected[$node]}" ]; then
                node_verdict "$node" started "${started[$node]}"
                unset "job_of[$node]"
            elif [ -n "${reported[$node]:-}" ]; then
                slaves_reported=${started[$node]}
                launch_result_reason "${reported[$node]}" || reason="its job reported: ${reported[$node]}"
                why[$node]=$reason cancel_id[$node]=${job_of[$node]}
                to_cancel+=("$node")
                unset "job_of[$node]"
            elif [ -n "${ended[$node]:-}" ]; then
                # Ended, or gone from squeue, and its tasks' reports read once more since.
                node_verdict "$node" "its job ${ended[$node]}" "${started[$node]}"
                unset "job_of[$node]"
            fi
        done
        [ ${#job_of[@]} -gt 0 ] || [ ${#to_cancel[@]} -gt 0 ] || break
        now=${EPOCHREALTIME//[!0-9]/}
        if [ ${#job_of[@]} -gt 0 ] && [ $((now - last_asked)) -ge 500000 ]; then
            last_asked=$now
            state_of=() reason_of=()
            listed_ok=yes
            if list_run_jobs "$run_directory" "$run_directory/squeue.errors" "${!job_of[@]}"; then
                while read -r id name state reason; do
                    [ -z "${job_of[${name#"ga-$run_id-"}]:-}" ] || { state_of[$id]=$state reason_of[$id]=$reason; }
                done <<<"$jobs_listed"
            else
                listed_ok=''
                record_line "$run_directory/squeue.log" "$(date '+%F %T') $slurm_said"
            fi
            for node in "${!job_of[@]}"; do
                id=${job_of[$node]} state=${state_of[${job_of[$node]}]:-}
                case $state in
                    PENDING | RUNNING | CONFIGURING | SUSPENDED | RESIZING | REQUEUED | REQUEUE_HOLD | REQUEUE_FED | \
                        SIGNALING | '')
                        # Not listed after a good answer: the job is gone; no answer: nothing is known.
                        if [ -z "$state" ] && [ -n "$listed_ok" ]; then
                            ended[$node]="$id ended before its slaves started (Slurm: no longer listed)"
                            continue
                        fi
                        [ "$now" -ge "${deadline[$node]}" ] || continue
                        reason="no task started within SLURM_START_TIMEOUT ($SLURM_START_TIMEOUT s)"
                        [ "${started[$node]}" -eq 0 ] || reason="not every task started within \
SLURM_START_TIMEOUT ($SLURM_START_TIMEOUT s)"
                        if [ -n "$state" ]; then
                            reason+=": job $id was $state${reason_of[$id]:+ (${reason_of[$id]})}"
                            [ "$state" != PENDING ] || [ "${shape_of[$node]}" != whole ] || reason+=", waiting for \
the whole node (${expected[$node]} slaves, ${cpus_of[$node]} CPUs)"
                        fi
                        why[$node]=$reason cancel_id[$node]=$id
                        to_cancel+=("$node")
                        waiting+=("$node")
                        unset "job_of[$node]" ;;
                    *) ended[$node]="$id ended before its slaves started (Slurm: $state)" ;;
                esac
            done
        fi
        if [ ${#to_cancel[@]} -gt 0 ]; then
            cancel_node_jobs "${to_cancel[@]}"
            to_cancel=() waiting=()
        fi
        [ ${#job_of[@]} -eq 0 ] || sleep 0.1
    done
}

# Reads what the tasks of every watched node have reported since, in one awk: records the new slaves (a line
# each in slaves), reached and contained, and sets started and reported of each node.
read_reports() {
    local node count result started_count
    local list=$run_directory/reports.list
    {
        for node in "${!job_of[@]}"; do
            printf '%s\x1f%s\x1f%s\x1f%s\n' "$node" "${seen[$node]}" "${logs_of[$node]}/answer" \
                "$run_directory/machines/$node"
        done
    } >"$list"
    while IFS=$'\x1f' read -r node count result started_count; do
        seen[$node]=$count started[$node]=$((${started[$node]} + started_count))
        [ -z "$result" ] || reported[$node]=$result
    done < <(awk -F '\037' '
        {
            node = $1; seen = $2; answer = $3; record = $4; lines = 0; result = ""; slaves = 0
            while ((getline line < answer) > 0) {
                if (++lines <= seen) continue
                split(line, word, " ")
                if (word[1] == "ga-slave" && line ~ /^ga-slave [0-9]+ [0-9]+ [0-9]+$/) {
                    print word[2], word[3], word[4] >> (record "/slaves"); close(record "/slaves"); slaves++
                } else if (word[1] == "ga-reached") {
                    print word[2] > (record "/reached"); close(record "/reached")
                } else if (word[1] == "ga-contained") {
                    print word[2] > (record "/contained"); close(record "/contained")
                } else if (word[1] == "ga-result") {
                    result = word[2]
                }
            }
            close(answer)
            print node "\037" lines "\037" result "\037" slaves
        }' "$list")
}

# Cancels the jobs of the nodes given, whose reasons are in why, in one scancel, and records and prints their
# verdicts; a job that could not be cancelled because the controller did not answer is said to be so, and
# stays in the record for a stop.
cancel_node_jobs() { # node...
    local node ids=() said='' states line name
    local -A state_words=()
    for node in "$@"; do ids+=("${cancel_id[$node]}"); done
    [ ${#ids[@]} -eq 0 ] || cancel_jobs "${ids[@]}" || said=$slurm_said
    # What the nodes waited for: their state as Slurm shows it now.
    if [ ${#waiting[@]} -gt 0 ] && [ -z "$said" ] &&
        slurm_into states "$run_directory/scontrol.log" scontrol -o show node; then
        while IFS= read -r line; do
            [[ $line =~ ^NodeName=([^ ]+).*\ State=([^ ]*) ]] || continue
            state_words[${BASH_REMATCH[1]}]=", node State=${BASH_REMATCH[2]}"
        done <<<"$states"
    fi
    for node in "$@"; do
        name=${why[$node]}
        if [ -n "$said" ]; then
            if controller_unreachable "$said"; then
                name="controller not reachable: $name, and its job could not be cancelled ($said): stop_universal.sh \
$run_id ends it"
            else
                name="$name; cancelling its job failed ($said)"
            fi
        elif [[ " ${waiting[*]} " == *" $node "* ]]; then
            name+="${state_words[$node]:-}; it was cancelled"
        fi
        node_verdict "$node" "$name" "${started[$node]}"
    done
}

# Whether a state of Slurm's is that of a job that has not ended.
job_is_alive() { # state
    case $1 in
        PENDING | RUNNING | CONFIGURING | COMPLETING | SUSPENDED | RESIZING | REQUEUED | REQUEUE_HOLD | REQUEUE_FED | \
            SIGNALING | STAGE_OUT | STOPPED) return 0 ;;
    esac
    return 1
}

# The listed jobs of the run (list_run_jobs) with the node of each, into job_node (by id): its name says which,
# or, for a job of the earlier engine, named ga-RUN_ID, the node's record of its id.
jobs_by_node() { # run-directory node...
    local run=$1 node id name state reason
    local -A node_named=() recorded_node=()
    shift
    job_node=()
    for node in "$@"; do
        node_named[ga-${run##*/}-$node]=$node
        if [ ! -s "$run/cluster" ]; then
            { while read -r id name; do recorded_node[$id]=$node; done <"$run/machines/$node/jobs"; } 2>/dev/null
        fi
    done
    while read -r id name state reason; do
        [ -n "$id" ] || continue
        if [ "$name" = "ga-${run##*/}" ]; then
            job_node[$id]=${recorded_node[$id]:-}
        else
            job_node[$id]=${node_named[$name]:-}
        fi
    done <<<"$jobs_listed"
}
declare -gA job_node=()

# Stops the slaves of the run in run_directory on every node of the NUL-terminated list, on the controller
# that took the run: every job of the run that Slurm lists for those nodes (found by name, also one that no
# launch recorded) is cancelled in one scancel, and the stop waits until Slurm has ended them. Every slave
# that had no end record before counts as stopped, and gets one now when its wrapper could not write it (a
# slave that ignored SIGTERM until Slurm's KillWait ran out). Each node's answer goes to its stop-answer, a
# line per node is printed, and engine_said is set when Slurm could not be asked. A run that another cluster
# took is left alone, and the stop ends with exit status 1.
engine_stop_machines() { # names-file close:yes|no
    local nodes node logs slave slaves index id name state reason now waited answer errors
    local -a ids=() ends=() left=() rewritten=()
    local -A running_of=() slaves_of=() stopping_of=() still=()
    mapfile -d '' -t nodes <"$1"
    engine_said=''
    [ ${#nodes[@]} -gt 0 ] || return 0
    errors=$run_directory/stop-engine.log
    if ! same_cluster "$run_directory" "$errors" warn; then
        [[ $cluster_problem == 'controller not reachable'* ]] || fail "$cluster_problem: nothing was stopped" 1
        engine_said=$cluster_problem
        for node in "${nodes[@]}"; do printf '%s: not reached: %s\n' "$node" "$engine_said"; done
        return 0
    fi
    for node in "${nodes[@]}"; do
        logs=$REMOTE_DIRECTORY/runs/$run_id/machines/$node/logs
        # Every slave once, in the order of their first attempts: the latest attempt is the one that may run.
        slaves_of[$node]=' ' running_of[$node]=' '
        recorded_slaves_into slaves "$run_directory" "$node"
        for slave in "${slaves[@]}"; do
            index=${slave%% *}
            [[ ${slaves_of[$node]} != *" $index "* ]] || continue
            slaves_of[$node]+="$index "
            [ -e "$logs/slave-$index.end" ] || running_of[$node]+="$index "
        done
    done
    if ! list_run_jobs "$run_directory" "$errors" "${nodes[@]}"; then
        engine_said=$slurm_said
        for node in "${nodes[@]}"; do printf '%s: not reached: %s\n' "$node" "$engine_said"; done
        return 0
    fi
    jobs_by_node "$run_directory" "${nodes[@]}"
    while read -r id name state reason; do
        if [ -z "$id" ] || ! job_is_alive "$state"; then continue; fi
        ids+=("$id")
        [ -z "${job_node[$id]}" ] || stopping_of[${job_node[$id]}]+="$id"$'\n'
    done <<<"$jobs_listed"
    # The batch scripts learn that it is a stop that ends their jobs, not Slurm's time limit.
    for node in "${!stopping_of[@]}"; do
        { printf '%s' "${stopping_of[$node]}" >>"$REMOTE_DIRECTORY/runs/$run_id/machines/$node/logs/stopping"; } \
            2>/dev/null
    done
    if [ ${#ids[@]} -gt 0 ]; then
        if ! cancel_jobs "${ids[@]}"; then
            engine_said=$slurm_said
            for node in "${nodes[@]}"; do printf '%s: not reached: %s\n' "$node" "$engine_said"; done
            return 0
        fi
        # Until Slurm has ended them: squeue twice a second, at most MACHINE_TIMEOUT.
        for ((waited = 0; waited <= MACHINE_TIMEOUT * 2; waited++)); do
            left=()
            if list_run_jobs "$run_directory" "$errors" "${nodes[@]}"; then
                while read -r id name state reason; do
                    [ -n "$id" ] && job_is_alive "$state" && [[ " ${ids[*]} " == *" $id "* ]] && left+=("$id")
                done <<<"$jobs_listed"
                [ ${#left[@]} -gt 0 ] || break
            fi
            sleep 0.5
        done
        for id in "${left[@]}"; do [ -z "${job_node[$id]}" ] || still[${job_node[$id]}]=yes; done
    fi
    now=$EPOCHSECONDS
    for node in "${nodes[@]}"; do
        [ -z "${still[$node]:-}" ] || continue
        logs=$REMOTE_DIRECTORY/runs/$run_id/machines/$node/logs
        for index in ${running_of[$node]}; do ends+=("$logs/slave-$index.end"); done
    done
    # The end records of the slaves that ran, in one awk: one for each that no wrapper wrote; and scancel's
    # SIGTERM reaches every process of the job, the slave's own too, so that a slave that it ended before its
    # wrapper heard of the stop was recorded as killed by that signal: that one is rewritten (under a name of
    # its own, renamed then) as stopped.
    if [ ${#ends[@]} -gt 0 ]; then
        mapfile -t rewritten < <(printf '%s\n' "${ends[@]}" | awk -v now="$now" '
            {
                text = ""; found = 0; killed = 0
                while ((getline line < $0) > 0) {
                    found = 1
                    if (line == "how=killed") killed = 1
                    else if (line == "signal=15" && killed) killed = 2
                    text = text line "\n"
                }
                close($0)
                if (!found) {
                    printf "status=\nhow=stopped\nended=%s\n", now > $0
                    if (close($0) != 0) exit 1
                } else if (killed == 2) {
                    sub(/how=killed\n/, "how=stopped\n", text); sub(/signal=15\n/, "", text)
                    printf "%s", text > ($0 ".stopped")
                    if (close($0 ".stopped") != 0) exit 1
                    print $0
                }
            }') || record_failed "${ends[0]}"
        for end in "${rewritten[@]}"; do
            mv -f -- "$end.stopped" "$end" 2>/dev/null || record_failed "$end"
        done
    fi
    for node in "${nodes[@]}"; do
        if [ -n "${still[$node]:-}" ]; then
            printf '%s: not reached: its jobs were still ending after MACHINE_TIMEOUT (%s s)\n' "$node" \
                "$MACHINE_TIMEOUT"
            record_small_file "$run_directory/machines/$node/stop-answer" ''
            continue
        fi
        answer=''
        for index in ${slaves_of[$node]}; do
            if [[ ${running_of[$node]} == *" $index "* ]]; then
                answer+="ga-stopped $index"$'\n'
            else
                answer+="ga-gone $index"$'\n'
            fi
        done
        record_small_file "$run_directory/machines/$node/stop-answer" '%sga-done\n' "$answer"
        print_stop_answer "$node" "$run_directory/machines/$node/stop-answer"
    done
}

# After a stop that ended the whole run: nothing of Slurm's is left to tidy.
engine_stop_finished() {
    return 0
}

# What became of the slaves of every started node of the run, from their end records in the shared
# REMOTE_DIRECTORY and from one squeue for all of the run's jobs (by name, on the cluster that took the run),
# which says whether each node's job still runs, or how it ended: "ga-state" lines, then "ga-done", in
# NAME.answer of the answers directory, written by one awk for every node, or what went wrong in
# NAME.failure. A slave with no end record whose job has ended is lost: "node failed" when Slurm says so.
engine_ask_machines() { # run-directory answers-directory
    local run=$1 answers=$2 node result id name state reason failure='' logs machines
    local -a started_nodes=()
    local -A alive=() ended_as=()
    while IFS= read -r node; do
        machine_result "$run" "$node"
        [ "$result" != started ] || started_nodes+=("$node")
    done <"$run/machine-list"
    [ ${#started_nodes[@]} -gt 0 ] || return 0
    if ! same_cluster "$run" "$answers/engine.log"; then
        failure=$cluster_problem
    elif ! list_run_jobs "$run" "$answers/squeue.log" "${started_nodes[@]}"; then
        failure=$slurm_said
        ! controller_unreachable "$slurm_said" || failure="controller not reachable ($slurm_said)"
    fi
    if [ -n "$failure" ]; then
        for node in "${started_nodes[@]}"; do printf '%s\n' "$failure" >"$answers/$node.failure"; done
        return 0
    fi
    jobs_by_node "$run" "${started_nodes[@]}"
    while read -r id name state reason; do
        if [ -z "$id" ] || [ -z "${job_node[$id]}" ]; then continue; fi
        node=${job_node[$id]}
        if job_is_alive "$state"; then alive[$node]=yes; else ended_as[$node]=$state; fi
    done <<<"$jobs_listed"
    machines=$REMOTE_DIRECTORY/runs/${run##*/}/machines
    {
        # The slaves' start marks, with their times of change: their starts.
        find "$machines" -mindepth 3 -maxdepth 3 -path '*/logs/slave-*.started' -printf '%h/%f %T@\n' 2>/dev/null
        echo "--nodes"
        for node in "${started_nodes[@]}"; do
            printf '%s\x1f%s\x1f%s\x1f%s\x1f%s\n' "$node" "$machines/$node/logs" "$run/machines/$node/slaves" \
                "${alive[$node]:-no}" "${ended_as[$node]:-}"
        done
    } | awk -v answers="$answers" '
        BEGIN { srand(); now = srand() }
        /^--nodes$/ { in_nodes = 1; FS = "\037"; next }
        !in_nodes { begun[$1] = int($2); next }
        { answer_node($1, $2, $3, $4, $5) }
        function answer_node(node, logs, record, alive, ended_as,    answer, line, field, count, order, latest, i) {
            answer = answers "/" node ".answer"
            count = 0
            delete latest
            # The latest attempt of every slave, in the order of their first ones.
            while ((getline line < record) > 0) {
                split(line, field, " ")
                if (field[1] !~ /^[0-9]+$/) continue
                if (!(field[1] in latest)) order[++count] = field[1]
                latest[field[1]] = 1
            }
            close(record)
            for (i = 1; i <= count; i++) print state_of(order[i], logs, alive, ended_as) > answer
            print "ga-done" > answer
            close(answer)
        }
        function state_of(slave, logs, alive, ended_as,
                          end, found, line, key, value, status, how, ended, signal, mark) {
            end = logs "/slave-" slave ".end"; mark = logs "/slave-" slave ".started"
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
                return "ga-state " slave " " (how == "" ? "exited" : how) " " (status == "" ? "-" : status) " " \
                    ((mark in begun && ended != "") ? ended - begun[mark] : "-")
            }
            if (alive == "yes") {
                if (mark in begun) return "ga-state " slave " running - " (now - begun[mark])
                return "ga-state " slave " waiting - -"
            }
            return "ga-state " slave " lost - - " (ended_as == "NODE_FAIL" ? "node failed" : "processes gone")
        }'
}

# The logs are in the shared REMOTE_DIRECTORY: each node's are copied from there into the record, a line
# per node; status 1 when any could not be copied.
engine_collect_machines() { # names-file
    local nodes node directory logs status=0
    mapfile -d '' -t nodes <"$1"
    for node in "${nodes[@]}"; do
        directory=$run_directory/machines/$node
        node_logs "$node"
        if ! tar -C "$logs" -cf "$directory/logs.tar" . 2>"$directory/collect-tar.log"; then
            printf '%s: not copied: no logs of the run in %s\n' "$node" "$logs"
            status=1
            continue
        fi
        unpack_logs "$node" "$directory" || status=1
    done
    return "$status"
}
