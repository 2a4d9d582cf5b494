# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2154 # process_start is set by remote/proc.sh, in front of it
# POSIX sh, one task of a Slurm node's job, on the node, after remote/proc.sh (as slurm-task.sh in the run's
# directory of the shared REMOTE_DIRECTORY):
#   sh slurm-task.sh INDEXES CONTAINED CONTAIN WRAPPER COMMAND LOGS
# The task with SLURM_PROCID P runs the slave that is word P + 1 of INDEXES, (P x GA_DELAY) s after the job
# started: it reports "ga-slave INDEX PID START" to LOGS/answer, then becomes the slave's wrapper (the file
# WRAPPER, remote/slave.sh after remote/proc.sh).
indexes=$1 contained=$2 contain=$3 wrapper=$4 command=$5 logs=$6
position=$SLURM_PROCID
# shellcheck disable=SC2086 # one index a word
set -- $indexes
shift "$position"
index=$1
process_stat "$$"
echo "ga-slave $index $$ $process_start" >>"$logs/answer"
exec </dev/null >"$logs/slave-$index.log" 2>&1
GA_SLAVE_INDEX=$index
export GA_SLAVE_INDEX
# shellcheck disable=SC2086 # the command and its options, as words
exec $contain sh "$wrapper" "$((position * GA_DELAY))" "$GA_SLAVE_MINUTES" "$command" "$logs" "$index" \
    "$contained"
