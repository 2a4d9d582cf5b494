#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The two engines side by side: the bundled scripts' launch and stop of 4 contained slaves on each of 1, 8 and
# 32 machines, with ENGINE=ssh on as many test machines and with ENGINE=slurm on as many nodes of a Slurm
# cluster made on this computer. Prints the medians of RUNS and the Slurm engine's ratio to ssh. As root:
#   bench/engines.sh [RUNS]
# (it runs itself under tests/test-machines and tests/slurm-cluster, as "bench/engines.sh --measure ENGINE RUNS").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sizes=(1 8 32)
slaves=4

now() { date +%s%N; }
median() { sort -n | awk '{ value[NR] = $1 } END { print value[int((NR + 1) / 2)] }'; }

# One engine, inside its fixture: "ENGINE MACHINES launch|stop MILLISECONDS" for every measurement.
measure() { # engine runs
    local engine=$1 runs=$2 machines=() size run start master
    experiment=$(mktemp -d)
    trap 'rm -rf "$experiment"' EXIT
    while read -r _ script; do
        mkdir -p "$experiment/$(dirname "$script")"
        cp "$top/launch/$script" "$experiment/$script"
    done < <(grep -E '^(program|module) ' "$top/launch/bundled.list")
    chmod 0755 "$experiment"
    if [ "$engine" = ssh ]; then
        mapfile -t machines <"$TEST_MACHINES/machines"
        master=$(cat "$TEST_MACHINES/client_address")
        # The machines log in as a user who is not root: the slaves' logs go to a directory of that user.
        mkdir "$experiment/remote"
        chown "$(cat "$TEST_MACHINES/login_user")" "$experiment/remote"
        printf 'SLAVE_COMMAND=sleep 600\nMONITOR=no\nSSH_CONFIG=%s\nREMOTE_DIRECTORY=%s\n' \
            "$TEST_MACHINES/ssh_config" "$experiment/remote" >"$experiment/launch_universal.conf"
    else
        mapfile -t machines <"$SLURM_CLUSTER/nodes"
        master=127.0.0.1
        printf 'ENGINE=slurm\nSLAVE_COMMAND=sleep 600\nMONITOR=no\n' >"$experiment/launch_universal.conf"
    fi
    for size in "${sizes[@]}"; do
        for ((run = 0; run < runs; run++)); do
            start=$(now)
            (cd "$experiment" && ./launch_universal.sh "$master" 0 0 "$slaves" "${machines[@]:0:size}" >/dev/null) || {
                echo "bench/engines.sh: the $engine launch to $size machines failed" >&2
                exit 1
            }
            echo "$engine $size launch $((($(now) - start) / 1000000))"
            start=$(now)
            (cd "$experiment" && ./stop_universal.sh >/dev/null)
            echo "$engine $size stop $((($(now) - start) / 1000000))"
        done
    done
}

if [ "${1:-}" = --measure ]; then
    measure "$2" "$3"
    exit 0
fi
runs=${1:-3}
if [ "$(id -u)" -ne 0 ]; then
    echo "bench/engines.sh: test machines and the test cluster are namespaces, which needs root" >&2
    exit 1
fi
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
"$top/tests/test-machines" --machines 32 -- "$0" --measure ssh "$runs" >>"$figures"
"$top/tests/slurm-cluster" --nodes 32 -- "$0" --measure slurm "$runs" >>"$figures"

echo "Engines: launch and stop of $slaves contained slaves a machine, median of $runs (ms)"
for size in "${sizes[@]}"; do
    for action in launch stop; do
        ssh_ms=$(awk -v size="$size" -v action="$action" '$1 == "ssh" && $2 == size && $3 == action { print $4 }' \
            "$figures" | median)
        slurm_ms=$(awk -v size="$size" -v action="$action" '$1 == "slurm" && $2 == size && $3 == action { print $4 }' \
            "$figures" | median)
        printf '  %2d machines, %-6s  ssh %6s   slurm %6s   slurm/ssh %s\n' "$size" "$action" "$ssh_ms" "$slurm_ms" \
            "$(awk -v a="$slurm_ms" -v b="$ssh_ms" 'BEGIN { printf "%.2f", a / b }')"
    done
done
