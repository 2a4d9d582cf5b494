#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Slurm engine against Slurm by hand, in one run:
#   bench/engines.sh [RUNS]          (as root: the test cluster is made of namespaces)
# On 5, 20, 40 and 99 nodes of a Slurm cluster made on this computer (tests/slurm-cluster, 4 CPUs a node),
# with a slave (sleep 600) for every CPU of a node: the bundled scripts' launch (until every slave has
# reported), status (status_universal.sh --tsv RUN_ID, the run monitor's query) and stop (until Slurm has ended
# every job);
# and the same by hand: one sbatch a node, 8 at once (xargs -P 8), of a job whose srun starts the slaves,
# until every slave has started; one squeue; one scancel, until Slurm has ended them. Then the engine's own
# time at 1,000 nodes x 8 slaves with the stand-in Slurm commands of bench/slurm-stand-ins, which answer at
# once and run nothing, beside the same by hand. Prints the medians of RUNS (default 7), in ms.
# It runs itself inside the cluster as "bench/engines.sh --measure RUNS".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sizes=(5 20 40 99)
# A slave a CPU: as many as the cluster's nodes have (tests/slurm-cluster gives them 4, or fewer).
slaves=$(($(nproc) < 4 ? $(nproc) : 4))
stand_in_nodes=1000 stand_in_slaves=8

now() { date +%s%N; }
milliseconds_since() { echo $((($(now) - $1) / 1000000)); }
median() { sort -n | awk '{ value[NR] = $1 } END { print value[int((NR + 1) / 2)] }'; }

# Waits until the command succeeds, trying every 20 ms, at most 300 s.
wait_until() { # command...
    local tries
    for ((tries = 0; tries < 15000; tries++)); do
        "$@" && return 0
        sleep 0.02
    done
    echo "bench/engines.sh: still not so after 300 s: $*" >&2
    exit 1
}
# Whether the directory holds at least the number of files.
holds_files() { # directory number
    [ "$(find "$1" -mindepth 1 -maxdepth 1 | grep -c '')" -ge "$2" ]
}
# Whether Slurm lists none of the jobs (all of them, with no file).
none_listed() { # [ids-file]
    local ids=()
    [ $# -eq 0 ] || mapfile -t ids <"$1"
    if [ ${#ids[@]} -gt 0 ]; then
        [ -z "$(IFS=,; squeue -h -j "${ids[*]}" -o %i 2>/dev/null)" ]
    else
        [ -z "$(squeue -h -o %i)" ]
    fi
}

# A copy of the bundled scripts with the settings of a launch of sleeping slaves, in the directory given.
make_experiment() { # directory
    local path
    while read -r _ path; do
        mkdir -p "$1/$(dirname "$path")"
        cp "$top/launch/$path" "$1/$path"
    done < <(grep -E '^(program|module) ' "$top/launch/bundled.list")
    printf 'ENGINE=slurm\nSLAVE_COMMAND=sleep 600\nMONITOR=no\n' >"$1/launch_universal.conf"
}

# The engine's launch, status and stop of SLAVES slaves on every node given, in the experiment: "engine
# NODES launch|status|stop MILLISECONDS" lines.
measure_engine() { # experiment slaves node...
    local experiment=$1 count=$2 start said run
    shift 2
    start=$(now)
    said=$(cd "$experiment" && ./launch_universal.sh 127.0.0.1 0 0 "$count" "$@") || {
        printf 'bench/engines.sh: the launch on %s nodes failed:\n%s\n' "$#" "$said" >&2
        exit 1
    }
    echo "engine $# launch $(milliseconds_since "$start")"
    run=$(sed -n 's/^Run \([0-9-]*\): started .*/\1/p' <<<"$said")
    [ -n "$run" ] || { printf 'bench/engines.sh: no run in what the launch said:\n%s\n' "$said" >&2; exit 1; }
    start=$(now)
    (cd "$experiment" && ./status_universal.sh --tsv "$run" >/dev/null)
    echo "engine $# status $(milliseconds_since "$start")"
    start=$(now)
    (cd "$experiment" && ./stop_universal.sh "$run" >/dev/null)
    echo "engine $# stop $(milliseconds_since "$start")"
}

# The same by hand: "by-hand NODES launch|status|stop MILLISECONDS" lines. The slaves mark their start in
# the directory given; with wait=no, nothing is waited for (the stand-ins run no job).
measure_by_hand() { # directory slaves wait:yes|no node...
    local directory=$1 count=$2 wait=$3 start ids
    shift 3
    rm -rf "$directory"
    mkdir -p "$directory/started"
    printf '#!/bin/sh\nexec srun --ntasks=%s --kill-on-bad-exit=0 sh -c %s by-hand %s\n' "$count" \
        "'touch \"\$1/\$SLURM_JOB_ID.\$SLURM_PROCID\"; exec sleep 600'" "$directory/started" >"$directory/job.sh"
    start=$(now)
    printf '%s\n' "$@" | xargs -P 8 -I '{}' sbatch --parsable --job-name=by-hand-'{}' --nodelist='{}' --nodes=1 \
        --ntasks="$count" --output=/dev/null "$directory/job.sh" >"$directory/ids"
    [ "$wait" = no ] || wait_until holds_files "$directory/started" "$(($# * count))"
    echo "by-hand $# launch $(milliseconds_since "$start")"
    start=$(now)
    squeue -h -u "$(id -un)" -o '%i %j %T %N' >/dev/null
    echo "by-hand $# status $(milliseconds_since "$start")"
    mapfile -t ids <"$directory/ids"
    start=$(now)
    scancel "${ids[@]}"
    [ "$wait" = no ] || wait_until none_listed "$directory/ids"
    echo "by-hand $# stop $(milliseconds_since "$start")"
}

# Inside the cluster: every size, by hand and with the engine, RUNS times each.
measure() { # runs
    local runs=$1 nodes size run
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    chmod 0755 "$scratch"
    make_experiment "$scratch/experiment"
    mapfile -t nodes <"$SLURM_CLUSTER/nodes"
    for size in "${sizes[@]}"; do
        [ "$size" -le "${#nodes[@]}" ] || continue
        for ((run = 0; run < runs; run++)); do
            measure_by_hand "$scratch/by-hand" "$slaves" yes "${nodes[@]:0:size}"
            wait_until none_listed
            measure_engine "$scratch/experiment" "$slaves" "${nodes[@]:0:size}"
            wait_until none_listed
        done
    done
}

# With the stand-ins, here: the engine's own time, and the stand-ins' own by hand.
measure_stand_ins() { # runs
    local runs=$1 run nodes
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    export STAND_IN_SLURM=$scratch/slurm PATH=$top/bench/slurm-stand-ins:$PATH
    mkdir "$STAND_IN_SLURM"
    seq -f 'n%04g' 1 "$stand_in_nodes" >"$STAND_IN_SLURM/nodes"
    echo "$stand_in_slaves" >"$STAND_IN_SLURM/cpus"
    date +%s.%N >"$STAND_IN_SLURM/clock"
    : >"$STAND_IN_SLURM/jobs"
    make_experiment "$scratch/experiment"
    mapfile -t nodes <"$STAND_IN_SLURM/nodes"
    for ((run = 0; run < runs; run++)); do
        measure_by_hand "$scratch/by-hand" "$stand_in_slaves" no "${nodes[@]}"
        measure_engine "$scratch/experiment" "$stand_in_slaves" "${nodes[@]}"
    done
}

case ${1:-} in
    --measure) measure "$2"; exit 0 ;;
    --stand-ins) measure_stand_ins "$2"; exit 0 ;;
esac
runs=${1:-7}
if [ "$(id -u)" -ne 0 ]; then
    echo "bench/engines.sh: the test cluster is made of namespaces, which needs root" >&2
    exit 1
fi
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
largest=${sizes[-1]}
"$top/tests/slurm-cluster" --nodes "$largest" -- "$0" --measure "$runs" |
    sed 's/^/cluster /' >>"$figures"
"$0" --stand-ins "$runs" | sed 's/^/stand-ins /' >>"$figures"

figure() { # where who nodes action
    awk -v where="$1" -v who="$2" -v size="$3" -v action="$4" \
        '$1 == where && $2 == who && $3 == size && $4 == action { print $5 }' "$figures" | median
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
show() { # where nodes
    local action hand engine
    for action in launch status stop; do
        hand=$(figure "$1" by-hand "$2" "$action") engine=$(figure "$1" engine "$2" "$action")
        printf '  %4d nodes, %-6s  by hand %6s   engine %6s   engine/by hand %s\n' "$2" "$action" "$hand" "$engine" \
            "$(ratio "$engine" "$hand")"
    done
}
printf 'Slurm: launch, status and stop of %s slaves a node, the engine and by hand (sbatch, 8 at once), median of %s\n' \
    "$slaves" "$runs runs (ms)"
for size in "${sizes[@]}"; do show cluster "$size"; done
echo "With stand-in Slurm commands that answer at once, $stand_in_slaves slaves a node, median of $runs (ms)"
show stand-ins "$stand_in_nodes"
