#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Launch time of launch_universal.sh, from the shell line to the script's exit, to 1, 16 and 64 test machines
# with 4 slaves each, against a plain sequential loop of ssh calls that sends each machine the same script;
# then 64 machines with one among them that never answers, and the engine alone (parallel running "ssh true"
# on 1 and 64 machines), which is the floor of any launch over it. With --baseline COMMIT, instead: the launch
# and the stop of the scripts of that commit and of this tree, by turns, to 1, 16 and 64 machines. Runs under
# tests/test-machines (64 machines):
#   tests/test-machines --machines 64 -- bench/fanout.sh [--baseline COMMIT] [RUNS]
set -euo pipefail
baseline=''
if [ "${1:-}" = --baseline ]; then
    baseline=$2
    shift 2
fi
runs=${1:-5}
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The machines log in as a user who is not root: the slaves' logs go to a directory of that user.
chmod 0755 "$work"
connect_timeout=3
# shellcheck source=bench/baseline.sh
. "$top/bench/baseline.sh"
experiment=$work/experiment
lay_out "$experiment" "$top/launch" "$connect_timeout"
mapfile -t all_machines <"$TEST_MACHINES/machines"
master=$(cat "$TEST_MACHINES/client_address")

now() { date +%s%N; }
median() { sort -n | awk '{ value[NR] = $1 } END { print value[int((NR + 1) / 2)] }'; }

launch_ms() { # machine...
    local start
    start=$(now)
    (cd "$experiment" && ./launch_universal.sh "$master" 0 0 4 "$@" >/dev/null) || true
    echo $((($(now) - start) / 1000000))
}

stop_ms() {
    local start
    start=$(now)
    (cd "$experiment" && ./stop_universal.sh >/dev/null) || true
    echo $((($(now) - start) / 1000000))
}

if [ -n "$baseline" ]; then
    extract_launch "$top" "$baseline" "$work/baseline"
    lay_out "$work/old" "$work/baseline/launch" "$connect_timeout"
    lay_out "$work/new" "$top/launch" "$connect_timeout"
    printf 'Launch and stop, the scripts of %s (old) and of this tree (new) by turns, 4 slaves a machine,\n' \
        "$(git -C "$top" rev-parse --short "$baseline")"
    printf 'median of %s runs (ms)\n' "$runs"
    printf ' machines | launch old | launch new | stop old | stop new\n'
    for count in 1 16 64; do
        declare -A launched=() stopped=()
        for ((run = 0; run < runs; run++)); do
            sides=(old new)
            [ $((run % 2)) -eq 0 ] || sides=(new old)
            for side in "${sides[@]}"; do
                experiment=$work/$side
                launched[$side]+="$(launch_ms "${all_machines[@]:0:count}")"$'\n'
                stopped[$side]+="$(stop_ms)"$'\n'
            done
        done
        printf ' %8s | %10s | %10s | %8s | %8s\n' "$count" \
            "$(median <<<"${launched[old]%$'\n'}")" "$(median <<<"${launched[new]%$'\n'}")" \
            "$(median <<<"${stopped[old]%$'\n'}")" "$(median <<<"${stopped[new]%$'\n'}")"
        unset launched stopped
    done
    exit 0
fi

# The yardstick: one ssh after the other, each with the script that the launch sent every machine (after the
# machine's name), answered as the launch answers it, until the machine's verdict.
sequential_ms() { # machine...
    local start machine run to from line
    run=$(find "$experiment/runs" -mindepth 1 -maxdepth 1 | sort | tail -n 1)
    start=$(now)
    for machine in "$@"; do
        exec {to}<> <(:)
        exec {from}< <(exec ssh -F "$TEST_MACHINES/ssh_config" -T -o BatchMode=yes -o "ConnectTimeout=$connect_timeout" \
            -- "$machine" sh -s <"/dev/fd/$to" {to}>&- 2>/dev/null)
        { printf 'GA_MACHINE=%s\n' "$machine"; cat "$run/remote.sh"; } >&"$to"
        while IFS= read -r -u "$from" line; do
            case $line in 'ga-reached '* | 'ga-slave '*) echo >&"$to" ;; 'ga-result '*) break ;; esac
        done
        exec {to}>&- {from}<&-
    done
    echo $((($(now) - start) / 1000000))
}

printf 'Launch to test machines, 4 slaves a machine, median of %s runs (ms)\n' "$runs"
printf ' machines | launch_universal.sh | sequential ssh loop | ratio\n'
for count in 1 16 64; do
    machines=("${all_machines[@]:0:count}")
    fanned=() sequential=()
    for ((run = 0; run < runs; run++)); do
        fanned+=("$(launch_ms "${machines[@]}")")
        sequential+=("$(sequential_ms "${machines[@]}")")
        stop_ms >/dev/null
    done
    fanned_median=$(printf '%s\n' "${fanned[@]}" | median)
    sequential_median=$(printf '%s\n' "${sequential[@]}" | median)
    printf ' %8s | %19s | %19s | %5s\n' "$count" "$fanned_median" "$sequential_median" \
        "$(awk -v a="$sequential_median" -v b="$fanned_median" 'BEGIN { printf "%.1f", a / b }')"
done

engine_ms() { # machine...
    local start
    start=$(now)
    printf '%s\0' "$@" | parallel --null --jobs 64 ssh -F "$TEST_MACHINES/ssh_config" -T -o BatchMode=yes -- {} true
    echo $((($(now) - start) / 1000000))
}
for count in 1 64; do
    engine=()
    for ((run = 0; run < runs; run++)); do engine+=("$(engine_ms "${all_machines[@]:0:count}")"); done
    printf ' engine alone, "ssh true" on %s: %s\n' "$(printf '%2s machines' "$count")" \
        "$(printf '%s\n' "${engine[@]}" | median)"
done

dead=()
for ((run = 0; run < runs; run++)); do
    dead+=("$(launch_ms "${all_machines[@]:0:64}" silent)")
    stop_ms >/dev/null
done
printf ' 64 and one that never answers (CONNECT_TIMEOUT %s s): %s\n' "$connect_timeout" \
    "$(printf '%s\n' "${dead[@]}" | median)"
