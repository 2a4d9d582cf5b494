# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash source-path=SCRIPTDIR/.. disable=SC2034,SC2154 # shares its variables with the other modules
# Runs here: the Slurm engine (ENGINE=slurm), which load_engine (lib/settings.sh) sources. A machine is a
# Slurm node, and every node's slaves of a run are the tasks of one batch job of its own on that node (sbatch
# of remote/batch.sh, then srun of remote/task.sh inside the job), so that each node gets its own verdict.
# REMOTE_DIRECTORY is shared by this computer and the nodes: the tasks write their logs, end records and
# reports to REMOTE_DIRECTORY/runs/RUN_ID/machines/NAME/logs/, where this computer reads them. The record
# here keeps every job id of the run (runs/RUN_ID/machines/NAME/jobs): a stop cancels exactly those jobs.
# Every engine defines the same settings, tools and engine_* functions.

engine_settings=(SLURM_PARTITION SLURM_ACCOUNT SLURM_QOS SLURM_RESERVATION SLURM_OPTIONS SLURM_START_TIMEOUT
    MACHINE_TIMEOUT)
engine_tools=(sbatch:slurm-client squeue:slurm-client scancel:slurm-client scontrol:slurm-client)

# The engine's settings, wherever they were read from; ends the script on a bad one. At a launch, the ssh
# settings that launch_universal.conf sets are named as ignored.
engine_check_settings() { # where
    local name ignored=()
    check_count_setting SLURM_START_TIMEOUT "$1"
    check_count_setting MACHINE_TIMEOUT "$1"
    read -r -a sbatch_options <<<"$SLURM_OPTIONS"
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

# Before a launch records its settings: the nodes write into REMOTE_DIRECTORY, which this computer must see.
engine_prepare_launch() {
    [ -d "$REMOTE_DIRECTORY" ] || fail "ENGINE=slurm needs REMOTE_DIRECTORY to be a directory that this \
computer shares with the nodes; $REMOTE_DIRECTORY is not a directory here"
}

# A Slurm command, bounded by MACHINE_TIMEOUT; its complaints go to the file named, and its last words, less
# the command's own prefix, to slurm_said when it fails.
slurm_run() { # error-file command [argument...]
    local errors=$1 status=0
    shift
    timeout "$MACHINE_TIMEOUT" "$@" 2>"$errors" || status=$?
    slurm_said=''
    if [ "$status" -ne 0 ]; then
        slurm_said=$(grep -v -e '^$' "$errors" | tail -n 1)
        slurm_said=${slurm_said#*: error: }
        [ "$status" -ne 124 ] || slurm_said="no answer from Slurm within MACHINE_TIMEOUT ($MACHINE_TIMEOUT s)"
        slurm_said="$1: ${slurm_said:-ended with status $status}"
    fi
    return "$status"
}

# The logs directory of a node of the run in run_directory, in the shared REMOTE_DIRECTORY.
node_logs() { # node
    printf '%s/runs/%s/machines/%s/logs' "$REMOTE_DIRECTORY" "$run_id" "$1"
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

# Writes the batch script of the node's job (remote/batch.sh, see there), for the slaves of the list of
# indexes, to job.sh in the node's directory of the record.
write_batch_script() { # node logs indexes
    local indexes count task wrapper script
    read -r -a indexes <<<"$3"
    remote_script_into task -- proc task
    remote_script_into wrapper -- proc slave
    remote_script_into script "master_host=$GA_MASTER_HOST" "node=$1" "slaves=$GA_SLAVES" "delay=$GA_DELAY" \
        "minutes=$GA_SLAVE_MINUTES" "run_id=$run_id" "logs=$2" "count=${#indexes[@]}" "indexes=$3" "task=$task" \
        "wrapper=$wrapper" "slave_command=$SLAVE_COMMAND" -- proc clock contain batch
    record_file "$run_directory/machines/$1/job.sh" '#!/bin/sh\n# The slaves of run %s on %s.\nset -u\n%s' "$run_id" \
        "$1" "$script"
}

# The machines' own functions for a slave's failure and its earlier attempts, here, where the shared
# REMOTE_DIRECTORY is seen.
# shellcheck source=remote/attempts.sh
. "$remote_directory/attempts.sh"

# The slaves of the node that a retry of failed slaves starts again: those whose end record says that they
# exited with a status other than 0 or were killed.
failed_slaves() { # logs
    local logs=$1 index
    for ((index = 1; index <= GA_SLAVES; index++)); do
        ! failed "$index" || printf '%s ' "$index"
    done
}

# Records and prints the node's verdict: "started" with its count, or why not.
node_verdict() { # node started|reason slaves-started
    local directory=$run_directory/machines/$1 contained=''
    { read -r contained <"$directory/contained"; } 2>/dev/null
    record_verdict "$directory" "$1" "$2" "$3" "$contained"
}

# Submits the node's job for the slaves of the list of indexes; records its id in the node's jobs and sets
# job_id, or sets node_problem.
submit_node_job() { # node logs indexes partitions
    local directory=$run_directory/machines/$1 options total
    options=(--parsable --no-requeue --job-name="ga-$run_id" --nodelist="$1" --nodes=1 --ntasks="$(wc -w <<<"$3")"
        --overcommit --chdir="$REMOTE_DIRECTORY" --output="$2/job-%j.log" --open-mode=append)
    if [ "$GA_SLAVE_MINUTES" -gt 0 ]; then
        # A backstop only: every slave has its own limit from its own start, and the last one starts last.
        total=$((GA_SLAVE_MINUTES + (GA_DELAY * ($(wc -w <<<"$3") - 1) + 59) / 60 + 1))
        options+=(--time="$total")
    fi
    [ -z "$4" ] || options+=(--partition="$4")
    [ -z "$SLURM_ACCOUNT" ] || options+=(--account="$SLURM_ACCOUNT")
    [ -z "$SLURM_QOS" ] || options+=(--qos="$SLURM_QOS")
    [ -z "$SLURM_RESERVATION" ] || options+=(--reservation="$SLURM_RESERVATION")
    write_batch_script "$1" "$2" "$3"
    if ! slurm_run "$directory/sbatch.log" sbatch "${options[@]}" "${sbatch_options[@]}" "$directory/job.sh" \
        >"$directory/sbatch.out"; then
        node_problem="Slurm refused the job: ${slurm_said#sbatch: }"
        return 1
    fi
    job_id=$(head -n 1 "$directory/sbatch.out")
    job_id=${job_id%%;*}
    if ! is_count "$job_id"; then
        node_problem="sbatch gave no job id: $(head -c 200 "$directory/sbatch.out")"
        return 1
    fi
    record_line "$directory/jobs" "$job_id"
}

# Starts the slaves of the run in run_directory (GA_MASTER_HOST, GA_SLAVES, GA_DELAY, GA_SLAVE_MINUTES and
# GA_RUN_ID set) on every node of the NUL-terminated list: "all" of them, or the "failed" ones, for a retry.
# Every node is checked first (known, up, not drained, in the partition); each good one gets a job, and
# counts as started once every task has reported there; a node whose tasks have not all reported within
# SLURM_START_TIMEOUT is not started, and its job is cancelled. Prints a line per node and records its
# result; sets engine_said when Slurm itself could not be asked.
engine_start_machines() { # names-file all|failed log-prefix
    local nodes node line partitions logs indexes index directory
    local -A line_of=() job_of=() logs_of=() expected=() seen=() started=() reported=() deadline=()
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
    if ! slurm_run "$engine_log" scontrol -o show node >"$run_directory/${3}nodes"; then
        engine_said=$slurm_said
        printf 'engine: %s\n' "$engine_said"
        return 0
    fi
    while IFS= read -r line; do
        [[ $line =~ ^NodeName=([^ ]+) ]] && line_of[${BASH_REMATCH[1]}]=$line
    done <"$run_directory/${3}nodes"
    partitions=$SLURM_PARTITION
    if [ -z "$partitions" ]; then
        if ! slurm_run "$engine_log" scontrol -o show partition >"$run_directory/${3}partitions"; then
            engine_said=$slurm_said
            printf 'engine: %s\n' "$engine_said"
            return 0
        fi
        partitions=$(sed -n 's/^PartitionName=\([^ ]*\) .*Default=YES.*/\1/p' "$run_directory/${3}partitions")
    fi

    for node in "${nodes[@]}"; do
        directory=$run_directory/machines/$node
        record_directories "$directory"
        record_log "$directory/slaves"
        if ! node_problem_of "$node" "${line_of[$node]:-}" "$partitions"; then
            node_verdict "$node" "$node_problem" 0
            continue
        fi
        logs=$(node_logs "$node")
        if ! mkdir -p "$logs" 2>/dev/null || ! : >"$logs/answer" 2>/dev/null; then
            node_verdict "$node" "cannot write the slaves' logs in $REMOTE_DIRECTORY/runs" 0
            continue
        fi
        indexes=$(seq 1 "$GA_SLAVES" | tr '\n' ' ')
        [ "$2" = all ] || indexes=$(failed_slaves "$logs")
        for index in $indexes; do keep_earlier_attempt "$index" "$directory/slaves"; done
        if [ -z "$indexes" ]; then
            node_verdict "$node" started 0
            continue
        fi
        if ! submit_node_job "$node" "$logs" "$indexes" "$SLURM_PARTITION"; then
            node_verdict "$node" "$node_problem" 0
            continue
        fi
        job_of[$node]=$job_id logs_of[$node]=$logs expected[$node]=$(wc -w <<<"$indexes") seen[$node]=0 started[$node]=0
        # In microseconds: EPOCHREALTIME without its decimal separator, which is the locale's.
        deadline[$node]=$((${EPOCHREALTIME//[!0-9]/} + SLURM_START_TIMEOUT * 1000000))
    done
    watch_node_jobs
}

# Follows the jobs in job_of (their logs in logs_of) until every node has its verdict: what each node's tasks
# report is recorded as it arrives (in reached, contained and slaves of the node's record).
watch_node_jobs() {
    local node line word ids states job state why reason now directory slaves_reported launch_result
    local launch_contained answer_lines
    while [ ${#job_of[@]} -gt 0 ]; do
        for node in "${!job_of[@]}"; do
            directory=$run_directory/machines/$node
            slaves_reported=${started[$node]} launch_result=''
            while IFS= read -r line; do
                seen[$node]=$((${seen[$node]} + 1))
                read_launch_line "$directory" "$line"
            done < <(tail -n "+$((${seen[$node]} + 1))" "${logs_of[$node]}/answer" 2>/dev/null)
            started[$node]=$slaves_reported
            [ -z "$launch_result" ] || reported[$node]=$launch_result
            if [ "${started[$node]}" -ge "${expected[$node]}" ]; then
                node_verdict "$node" started "${started[$node]}"
                unset "job_of[$node]"
            elif [ -n "${reported[$node]:-}" ]; then
                launch_result_reason "${reported[$node]}" || reason="its job reported: ${reported[$node]}"
                cancel_node_job "$node"
                node_verdict "$node" "$reason" "${started[$node]}"
                unset "job_of[$node]"
            fi
        done
        [ ${#job_of[@]} -gt 0 ] || break
        ids=$(printf '%s,' "${job_of[@]}")
        states=$(timeout "$MACHINE_TIMEOUT" squeue -h -j "${ids%,}" -o '%i %T %r' 2>/dev/null)
        now=${EPOCHREALTIME//[!0-9]/}
        for node in "${!job_of[@]}"; do
            job=${job_of[$node]} state='' why=''
            while read -r word state why; do [ "$word" != "$job" ] || break; state='' why=''; done <<<"$states"
            case $state in
                PENDING | RUNNING | CONFIGURING | SUSPENDED | RESIZING | REQUEUED | REQUEUE_HOLD | REQUEUE_FED | SIGNALING)
                    [ "$now" -ge "${deadline[$node]}" ] || continue
                    reason="no task started within SLURM_START_TIMEOUT ($SLURM_START_TIMEOUT s)"
                    [ "${started[$node]}" -eq 0 ] || reason="not every task started within SLURM_START_TIMEOUT \
($SLURM_START_TIMEOUT s)"
                    reason="$reason: job $job was $state${why:+ ($why)}$(node_state_words "$node"); it was cancelled"
                    ;;
                *)
                    # Ended, or gone from squeue: what its tasks reported before is read once more.
                    record_lines_into answer_lines "${logs_of[$node]}/answer"
                    [ "${#answer_lines[@]}" -le "${seen[$node]}" ] || continue
                    reason="its job $job ended before its slaves started (Slurm: ${state:-no longer listed})"
                    ;;
            esac
            cancel_node_job "$node"
            node_verdict "$node" "$reason" "${started[$node]}"
            unset "job_of[$node]"
        done
        [ ${#job_of[@]} -eq 0 ] || sleep 0.1
    done
}

# ", node State=..." as scontrol shows it now, or nothing.
node_state_words() { # node
    local line
    line=$(timeout "$MACHINE_TIMEOUT" scontrol -o show node "$1" 2>/dev/null) || return 0
    [[ $line =~ (^| )State=([^ ]*) ]] && printf ', node State=%s' "${BASH_REMATCH[2]}"
}

# Cancels the node's latest job of the run.
cancel_node_job() { # node
    timeout "$MACHINE_TIMEOUT" scancel --quiet "${job_of[$1]}" 2>/dev/null
    return 0
}

# The ids of the node's jobs of the run, each followed by a comma.
recorded_jobs() { # run-directory node
    local jobs
    record_lines_into jobs "$1/machines/$2/jobs"
    [ ${#jobs[@]} -eq 0 ] || printf '%s,' "${jobs[@]}"
}

# Whether any job of the comma-separated ids is in the list of squeue's lines, one id a line.
any_job_listed() { # ids list
    local id
    for id in ${1//,/ }; do
        [[ $'\n'$2$'\n' != *$'\n'"$id"$'\n'* ]] || return 0
    done
    return 1
}

# Whether any of the jobs named is still known to Slurm, queued or running: sets jobs_left to those listed.
jobs_still_listed() { # comma-separated-ids
    jobs_left=$(timeout "$MACHINE_TIMEOUT" squeue -h -j "$1" -o '%i' 2>/dev/null)
    [ -n "$jobs_left" ]
}

# Stops the slaves of the run in run_directory on every node of the NUL-terminated list: scancel of exactly
# the run's recorded jobs there, then a wait until Slurm has ended them. Every slave that had no end record
# before counts as stopped, and gets one now when its wrapper could not write it (a slave that ignored
# SIGTERM until Slurm's KillWait ran out). Each node's answer goes to its stop-answer, a line per node is
# printed, and engine_said is set when scancel itself failed.
engine_stop_machines() { # names-file close:yes|no
    local nodes node ids='' directory logs index slave slaves waited=0 answer
    local -A slaves_of=() running_of=() jobs_of=()
    mapfile -d '' -t nodes <"$1"
    engine_said=''
    for node in "${nodes[@]}"; do
        logs=$(node_logs "$node")
        jobs_of[$node]=$(recorded_jobs "$run_directory" "$node")
        ids+=${jobs_of[$node]}
        # Every slave once, in the order of their first attempts: the latest attempt is the one that may run.
        slaves_of[$node]=' ' running_of[$node]=''
        recorded_slaves_into slaves "$run_directory" "$node"
        for slave in "${slaves[@]}"; do
            index=${slave%% *}
            [[ ${slaves_of[$node]} != *" $index "* ]] || continue
            slaves_of[$node]+="$index "
            [ -e "$logs/slave-$index.end" ] || running_of[$node]+="$index "
        done
    done
    ids=${ids%,}
    if [ -n "$ids" ]; then
        local -a id_list
        IFS=, read -r -a id_list <<<"$ids"
        if ! slurm_run "$run_directory/stop-engine.log" scancel "${id_list[@]}"; then
            # Jobs that Slurm has forgotten are ended: only another failure counts.
            if ! grep -q -i 'invalid job id' "$run_directory/stop-engine.log"; then
                engine_said=$slurm_said
                for node in "${nodes[@]}"; do printf '%s: not reached: %s\n' "$node" "$engine_said"; done
                return 0
            fi
        fi
        while jobs_still_listed "$ids" && [ "$waited" -lt "$((MACHINE_TIMEOUT * 10))" ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
    fi
    for node in "${nodes[@]}"; do
        directory=$run_directory/machines/$node logs=$(node_logs "$node") answer=''
        if any_job_listed "${jobs_of[$node]}" "${jobs_left:-}"; then
            printf '%s: not reached: its jobs were still ending after MACHINE_TIMEOUT (%s s)\n' "$node" \
                "$MACHINE_TIMEOUT"
            record_mark "$directory/stop-answer"
            continue
        fi
        for index in ${slaves_of[$node]}; do
            if [[ " ${running_of[$node]} " == *" $index "* ]]; then
                answer+="ga-stopped $index"$'\n'
                [ -e "$logs/slave-$index.end" ] ||
                    record_file "$logs/slave-$index.end" 'status=\nhow=stopped\nended=%s\n' "$EPOCHSECONDS"
            else
                answer+="ga-gone $index"$'\n'
            fi
        done
        record_file "$directory/stop-answer" '%sga-done\n' "$answer"
        print_stop_answer "$node" "$directory/stop-answer"
    done
}

# After a stop that ended the whole run: nothing of Slurm's is left to tidy.
engine_stop_finished() {
    return 0
}

# What became of the slaves of every started node of the run, from their end records in the shared
# REMOTE_DIRECTORY and from squeue, which says whether the node's jobs still run: "ga-state" lines, then
# "ga-done", in NAME.answer of the answers directory, or what went wrong in NAME.failure.
engine_ask_machines() { # run-directory answers-directory
    local node result ids='' listed failure='' job_alive slaves groups state
    local -A jobs_of=()
    remote_script_into state -- proc record state
    while IFS= read -r node; do
        machine_result "$1" "$node"
        [ "$result" = started ] || continue
        jobs_of[$node]=$(recorded_jobs "$1" "$node")
        ids+=${jobs_of[$node]}
    done <"$1/machine-list"
    listed=''
    if [ -n "$ids" ] && ! listed=$(timeout "$MACHINE_TIMEOUT" squeue -h -j "${ids%,}" -o '%i' 2>"$2/squeue.log"); then
        grep -q -i 'invalid job id' "$2/squeue.log" || failure="squeue: $(tail -n 1 "$2/squeue.log")"
        listed=''
    fi
    while IFS= read -r node; do
        machine_result "$1" "$node"
        [ "$result" = started ] || continue
        if [ -n "$failure" ]; then
            printf '%s\n' "$failure" >"$2/$node.failure"
            continue
        fi
        job_alive=no
        ! any_job_listed "${jobs_of[$node]}" "$listed" || job_alive=yes
        recorded_slaves_into slaves "$1" "$node"
        printf -v groups '%s\n' "${slaves[@]}"
        groups=$groups logs=$REMOTE_DIRECTORY/runs/${1##*/}/machines/$node/logs job_alive=$job_alive \
            sh -c "$state" >"$2/$node.answer"
    done <"$1/machine-list"
}

# The logs are in the shared REMOTE_DIRECTORY: each node's are copied from there into the record, a line
# per node; status 1 when any could not be copied.
engine_collect_machines() { # names-file
    local nodes node directory logs status=0
    mapfile -d '' -t nodes <"$1"
    for node in "${nodes[@]}"; do
        directory=$run_directory/machines/$node logs=$(node_logs "$node")
        if ! tar -C "$logs" -cf "$directory/logs.tar" . 2>"$directory/collect-tar.log"; then
            printf '%s: not copied: no logs of the run in %s\n' "$node" "$logs"
            status=1
            continue
        fi
        unpack_logs "$node" "$directory" || status=1
    done
    return "$status"
}
