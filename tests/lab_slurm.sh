#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# machines_universal.sh under ENGINE=slurm, on the cluster of tests/slurm-cluster: every node's line comes
# from scontrol, with its state, CPUs and CPU load and no users, and its slaves are those of the experiment's
# active runs that the status poll finds there; a node that Slurm does not know is down, and so is the exit
# status. Runs under the fixture:
#   tests/slurm-cluster --nodes 2 -- lab_slurm.sh LAUNCH_DIRECTORY
set -uo pipefail
launch=$1
experiment=$(mktemp -d)
trap 'cd / && (cd "$experiment/src" && ./stop_universal.sh --all >/dev/null 2>&1); rm -rf "$experiment"' EXIT
failures=0
check_failed() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

mkdir "$experiment/src"
while read -r _ file; do
    mkdir -p "$experiment/src/$(dirname "$file")"
    cp "$launch/$file" "$experiment/src/$file"
done < <(grep -E '^(program|module) ' "$launch/bundled.list")
printf '%s\n' 'SLAVE_COMMAND=exec sleep 600' ENGINE=slurm MONITOR=no SLURM_START_TIMEOUT=30 \
    >"$experiment/src/launch_universal.conf"
cd "$experiment/src" || exit 1
./launch_universal.sh 127.0.0.1 0 0 2 n01 >/dev/null || check_failed "the launch of 2 slaves on n01 failed"

answer=$(./machines_universal.sh --tsv n01 n02 n99)
status=$?
[ "$status" -eq 1 ] || check_failed "exit status $status, not 1 with an unknown node"
# A field of a node's row: 1 machine, 2 state, 3 detail, 4 cpus, 5 load, 6 memory_kib, 7 available_kib,
# 8 users, 9 slaves (tab is whitespace to read, which would run empty fields together).
field() { # node number
    awk -F'\t' -v node="$1" -v field="$2" '$1 == node { print $field }' <<<"$answer"
}
[ "$(head -n 1 <<<"$answer")" = "$(printf 'machine\tstate\tdetail\tcpus\tload\tmemory_kib\tavailable_kib\tusers\tslaves')" ] ||
    check_failed "the header: $(head -n 1 <<<"$answer")"
[ "$(field n01 2)" = up ] || check_failed "n01 is $(field n01 2), not up"
[[ $(field n01 3) == 'Slurm: State='* ]] || check_failed "n01's detail is not scontrol's state: $(field n01 3)"
cpus=$(cat "$SLURM_CLUSTER/cpus")
[ "$(field n01 4)" = "$cpus" ] || check_failed "n01 has $(field n01 4) CPUs, not the cluster's $cpus"
[[ $(field n01 5) =~ ^[0-9]+(\.[0-9]+)?$ ]] || check_failed "n01's load is $(field n01 5)"
[[ $(field n01 6)/$(field n01 7) =~ ^[0-9]+/[0-9]+$ ]] || check_failed "n01's memory is $(field n01 6), $(field n01 7)"
[ -z "$(field n01 8)" ] || check_failed "n01 says $(field n01 8) users, which Slurm does not tell"
[ "$(field n01 9)" = 2 ] || check_failed "n01 holds $(field n01 9) slaves of the experiment, not 2"
[ "$(field n02 2) $(field n02 9)" = "up 0" ] || check_failed "n02 is $(field n02 2) with $(field n02 9) slaves, not up with 0"
[ "$(field n99 2): $(field n99 3)" = "down: unknown node: Slurm has no node n99" ] ||
    check_failed "n99 is $(field n99 2): $(field n99 3)"

./stop_universal.sh --all >/dev/null
answer=$(./machines_universal.sh --tsv n01)
[ "$(field n01 9)" = 0 ] || check_failed "n01 holds $(field n01 9) slaves once the run was stopped, not 0"
[ "$failures" -eq 0 ] && echo "lab_slurm: every check passed"
exit $((failures > 0))
