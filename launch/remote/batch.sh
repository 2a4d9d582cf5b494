# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2154 # the prelude and the scripts in front of it set the rest
# POSIX sh, the batch script of one Slurm node's job, run by Slurm on the node: after a prelude that sets,
# quoted for it, master_host, node, slaves, delay, minutes and run_id (the run's GA_* values), logs (the node's
# LOGS in the shared REMOTE_DIRECTORY), count and indexes (the number and the list of the slaves to start),
# task (remote/proc.sh and remote/task.sh), wrapper (the slave's wrapper) and slave_command, and after
# remote/proc.sh, clock.sh and contain.sh. It gives the tasks exactly the GA_* values of the run, reports
# "ga-reached TIME" and "ga-contained yes|no" (or "ga-result no-setsid") to LOGS/answer, and runs one task
# per slave with srun; each task reports "ga-slave INDEX PID START" there before it becomes its slave's
# wrapper, with its output in LOGS/slave-INDEX.log.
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
exec srun --ntasks="$count" --overcommit --kill-on-bad-exit=0 --input=none --output=/dev/null \
    sh -c "$task" ga-task "$indexes" "$contained" "$contain" "$wrapper" "$slave_command" "$logs"
