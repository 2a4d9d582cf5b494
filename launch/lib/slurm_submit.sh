# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Runs here: the submission of a launch's batch jobs under Slurm, which xargs runs 8 at once for the Slurm
# engine (lib/engine_slurm.sh):
#   bash lib/slurm_submit.sh RUN_DIRECTORY RUN_ID LAUNCH_PID SECONDS COUNT OPTION... NODE TASKS OUTPUT SHAPE...
# submits each node's job (RUN_DIRECTORY/machines/NODE/job.sh) with the COUNT options given and the node's own:
# its name ga-RUN_ID-NODE, the node, TASKS tasks, the job log OUTPUT, and with SHAPE "whole" the whole node
# (--exclusive, the tasks sharing its CPUs), each sbatch bounded by SECONDS; records "ID NAME" in the node's
# jobs as soon as sbatch gives the id, or leaves what sbatch said in its sbatch.log. Once the launch has been
# interrupted (RUN_DIRECTORY/submissions-stopped) or is gone, no more jobs are submitted.
set -u
# sbatch's default of SBATCH_OVERCOMMIT would give a job one CPU for all of its slaves.
unset SBATCH_OVERCOMMIT
run_directory=$1 run_id=$2 launch=$3 seconds=$4 count=$5
shift 5
options=("${@:1:count}")
shift "$count"
while [ $# -ge 4 ]; do
    node=$1 tasks=$2 output=$3 shape=$4
    shift 4
    [ ! -e "$run_directory/submissions-stopped" ] && kill -0 "$launch" 2>/dev/null || exit 0
    directory=$run_directory/machines/$node
    whole=()
    [ "$shape" = cpus ] || whole=(--exclusive --overcommit)
    said=''
    if timeout "$seconds" sbatch "${options[@]}" --job-name="ga-$run_id-$node" --nodelist="$node" \
        --ntasks="$tasks" "${whole[@]}" --output="$output" "$directory/job.sh" >"$directory/sbatch.out" \
        2>"$directory/sbatch.log"; then
        { read -r said <"$directory/sbatch.out"; } 2>/dev/null
        id=${said%%;*}
        if [[ $id =~ ^[0-9]+$ ]]; then
            printf '%s ga-%s-%s\n' "$id" "$run_id" "$node" >>"$directory/jobs"
        else
            printf 'sbatch: error: sbatch gave no job id: %s\n' "${said:0:200}" >>"$directory/sbatch.log"
        fi
    elif [ ! -s "$directory/sbatch.log" ]; then
        printf 'sbatch: error: no answer from Slurm within MACHINE_TIMEOUT (%s s)\n' "$seconds" >"$directory/sbatch.log"
    fi
done
