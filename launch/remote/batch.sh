# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2154 # the job's batch script and the scripts in front of this one set the rest
# POSIX sh, the body of one Slurm node's job, on the node, which its batch script sources once it has set,
# quoted, master_host, node, slaves, delay, minutes and run_id (the run's GA_* values), logs (the node's LOGS in
# the shared REMOTE_DIRECTORY), count and indexes (the number and the list of the slaves to start), shape
# (cpus: a CPU for every slave; whole: the slaves share every CPU of the node), slave_command and scripts (the
# run's directory there, which holds this script as slurm-batch.sh, after remote/proc.sh, clock.sh and
# contain.sh, the task as slurm-task.sh and the slave's wrapper as slave.sh). It gives the tasks exactly the
# GA_* values of the run, reports "ga-reached TIME" and "ga-contained yes|no" (or "ga-result no-setsid") to
# LOGS/answer, and runs one task per slave with srun, with every variable of the job's environment (whatever
# SBATCH_EXPORT chose for the job) and its errors in the job's log; each task reports "ga-slave INDEX PID
# START" there before it becomes its slave's wrapper, with its output in LOGS/slave-INDEX.log. When Slurm's own
# time limit ends the job (not a stop, which lists the jobs it cancels in LOGS/stopping), the end record of
# every slave that the job's end stopped says so: how=time-limit and slurm=TIMEOUT.
read_clock
for variable in $(env | sed -n "s/^\(GA_[A-Za-z0-9_]*\)=.*/\1/p"); do unset "$variable"; done
GA_MASTER_HOST=$master_host GA_MACHINE=$node GA_SLAVES=$slaves GA_DELAY=$delay GA_SLAVE_MINUTES=$minutes
GA_RUN_ID=$run_id
export GA_MASTER_HOST GA_MACHINE GA_SLAVES GA_DELAY GA_SLAVE_MINUTES GA_RUN_ID
answer=$logs/answer
echo "ga-reached $reached" >>"$answer"
[ -z "$boot" ] || echo "$boot" >"$logs/clock" 2>/dev/null
command -v setsid >/dev/null 2>&1 || { echo "ga-result no-setsid" >>"$answer"; exit 0; }
choose_containment
echo "ga-contained $contained" >>"$answer"
# More slaves than CPUs: the job has the whole node, and every task may run on all of its CPUs.
sharing=
[ "$shape" = cpus ] || sharing=--overcommit
signalled=
trap 'signalled=yes' TERM
# shellcheck disable=SC2086 # the options, as words
srun --ntasks="$count" $sharing --export=ALL --kill-on-bad-exit=0 --input=none \
    /bin/sh "$scripts/slurm-task.sh" "$indexes" "$contained" "$contain" "$scripts/slave.sh" "$slave_command" "$logs" &
tasks=$!
while :; do
    wait "$tasks"
    status=$?
    kill -s 0 "$tasks" 2>/dev/null || break
done
[ -n "$signalled" ] || exit "$status"
if grep -q -x -F "$SLURM_JOB_ID" "$logs/stopping" 2>/dev/null; then exit "$status"; fi
case $(scontrol -o show job "$SLURM_JOB_ID" 2>/dev/null) in
    *" JobState=TIMEOUT "* | *" Reason=TimeLimit "*) ;;
    *) exit "$status" ;;
esac
# The slaves that the end of the job stopped (or that its SIGTERM, which reaches every process of the job,
# killed before their wrappers heard of it).
# shellcheck disable=SC2086 # one index a word
for index in $indexes; do
    end=$logs/slave-$index.end
    how='' signal=''
    while IFS='=' read -r key value; do
        case $key in how) how=$value ;; signal) signal=$value ;; esac
    done <"$end" 2>/dev/null
    [ "$how" = stopped ] || { [ "$how" = killed ] && [ "$signal" = 15 ]; } || continue
    rewritten=''
    while IFS= read -r line; do
        case $line in
            how=*) line=how=time-limit ;;
            signal=*) continue ;;
        esac
        rewritten="$rewritten$line
"
    done <"$end"
    printf '%sslurm=TIMEOUT\n' "$rewritten" >"$end.new" && mv -f "$end.new" "$end"
done
exit "$status"
