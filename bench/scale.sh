#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The bundled launch and stop scripts at the test machines' largest, 240 machines with 4 and with 16 contained
# slaves each, beside what the same machines cost without them: the floor (GNU parallel running "ssh NAME
# true", as many at once as the launch's FANOUT) and pdsh (-R ssh, as many at once) starting the same number of
# detached slaves and stopping them; and the status of the 240 x 16 run, over the launch's open connections
# and over new ones. Prints medians and the ratios, of the wall time and of the CPU time, which varies less on a
# shared computer: the CPU time of the benchmark's own processes, from the cpu.stat of a cgroup v2 for the
# client side (each measured command joins it, and what it starts here) and one for the machines (their sshds
# join it, and so every session on them); where cgroup v2 cannot be written, that of the whole computer, from
# /proc/stat, and the table says so. With --baseline COMMIT, instead: the scripts of that commit (old) and of
# this tree (new), by turns in every round, at 240 x 16: the launch, the status of the run, its stop, and the
# status list of 4 active runs (60 machines x 16 each). Runs under tests/test-machines:
#   tests/test-machines --machines 240 -- bench/scale.sh [--baseline COMMIT] [RUNS]
set -euo pipefail
baseline=''
if [ "${1:-}" = --baseline ]; then
    baseline=$2
    shift 2
fi
runs=${1:-3}
top=$(cd "$(dirname "$0")/.." && pwd)
command -v pdsh >/dev/null || { echo "bench/scale.sh: pdsh is missing (scripts/install-deps --bench)" >&2; exit 1; }
experiment=$(mktemp -d)
trap 'leave_cgroups; rm -rf "$experiment"' EXIT
while read -r _ script; do
    mkdir -p "$experiment/$(dirname "$script")"
    cp "$top/launch/$script" "$experiment/$script"
done < <(grep -E '^(program|module) ' "$top/launch/bundled.list")
# The machines log in as a user who is not root: the slaves' logs go to a directory of that user.
chmod 0755 "$experiment"
mkdir -p "$experiment/remote"
chown "$(cat "$TEST_MACHINES/login_user")" "$experiment/remote"
fanout=${FANOUT:-64}
cat >"$experiment/launch_universal.conf" <<CONF
SLAVE_COMMAND=sleep 600
MONITOR=no
SSH_CONFIG=$TEST_MACHINES/ssh_config
CONNECT_TIMEOUT=10
FANOUT=$fanout
REMOTE_DIRECTORY=$experiment/remote
CONF
mapfile -t machines <"$TEST_MACHINES/machines"
master=$(cat "$TEST_MACHINES/client_address")
ssh_options=(-F "$TEST_MACHINES/ssh_config" -T -o BatchMode=yes)

now() { date +%s%N; }
milliseconds_since() { echo $((($(now) - $1) / 1000000)); }

# Runs the command on every machine as root, as many at once as the launch's FANOUT.
on_every_machine() { # command
    printf '%s\0' "${machines[@]}" | parallel --plain --will-cite --null --quote --jobs "$fanout" \
        ssh "${ssh_options[@]}" -l root -- {} "$1"
}
# The cgroups of the benchmark's processes, made in a cgroup v2 hierarchy mounted here (the client's mount
# namespace is its own): BENCH/client for what a measured command runs here, BENCH/machines for the machines,
# whose sshd (the first process of each machine's PID namespace, which only the machine itself can name)
# joins it from a root session there. Fails, leaving nothing, where cgroup v2 cannot be written.
hierarchy=$experiment/cgroup bench_cgroup=''
# Moves every machine's sshd into the cgroup at PATH in the hierarchy (empty: its root).
move_machines_to() { # path
    # shellcheck disable=SC2016 # expanded on the machines
    on_every_machine 'mount=$(mktemp -d) && mount -t cgroup2 cgroup2 "$mount" &&
        { echo 1 >"$mount/'"$1"'/cgroup.procs"; status=$?; umount "$mount"; rmdir "$mount"; exit "$status"; }' \
        >/dev/null 2>&1
}
join_cgroups() {
    local name=ga-bench-$$
    mkdir -p "$hierarchy" && mount -t cgroup2 cgroup2 "$hierarchy" 2>/dev/null || return 1
    if mkdir "$hierarchy/$name" "$hierarchy/$name/client" "$hierarchy/$name/machines" 2>/dev/null &&
        move_machines_to "$name/machines"; then
        bench_cgroup=$hierarchy/$name
        return 0
    fi
    bench_cgroup=$hierarchy/$name
    leave_cgroups
    return 1
}
# The machines back in the hierarchy's root, and the cgroups gone.
leave_cgroups() {
    [ -n "$bench_cgroup" ] || return 0
    move_machines_to '' || true
    rmdir "$bench_cgroup/client" "$bench_cgroup/machines" "$bench_cgroup" 2>/dev/null || true
    umount "$hierarchy" 2>/dev/null || true
    bench_cgroup=''
}
cgroup_ms() { awk '$1 == "usage_usec" { print int($2 / 1000) }' "$1/cpu.stat"; }
# The CPU time (ms) used so far: "CLIENT MACHINES" of the benchmark's cgroups, or "TOTAL" of the whole
# computer, from /proc/stat.
cpu_ms() {
    if [ -n "$bench_cgroup" ]; then
        echo "$(cgroup_ms "$bench_cgroup/client") $(cgroup_ms "$bench_cgroup/machines")"
    else
        awk -v tick="$(getconf CLK_TCK)" '/^cpu / { print int(($2 + $3 + $4 + $7 + $8) * 1000 / tick) }' /proc/stat
    fi
}
# Wall time (ms) and CPU time (ms, as cpu_ms counts it) of a command, which runs in the client's cgroup.
wall_and_cpu() { # command...
    local start before after
    read -r -a before <<<"$(cpu_ms)"
    start=$(now)
    (
        [ -z "$bench_cgroup" ] || echo 0 >"$bench_cgroup/client/cgroup.procs"
        "$@"
    ) >/dev/null
    local wall
    wall=$(milliseconds_since "$start")
    read -r -a after <<<"$(cpu_ms)"
    local index used=()
    for index in "${!after[@]}"; do used+=($((after[index] - before[index]))); done
    echo "$wall ${used[*]}"
}
median() { sort -n | awk '{ value[NR] = $1 } END { print value[int((NR + 1) / 2)] }'; }
# The median of each field of the lines, fields 2 on (field 1 is the wall time), and with two of them
# (client, machines) their sum after them.
cpu_medians() {
    local lines field medians=()
    lines=$(cat)
    for ((field = 2; field <= $(head -n 1 <<<"$lines" | wc -w); field++)); do
        medians+=("$(cut -d ' ' -f "$field" <<<"$lines" | median)")
    done
    [ ${#medians[@]} -ne 2 ] || medians+=($((medians[0] + medians[1])))
    echo "${medians[*]}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

floor_ms() {
    local start
    start=$(now)
    printf '%s\0' "${machines[@]}" | parallel --plain --will-cite --null --jobs "$fanout" ssh "${ssh_options[@]}" -- {} true
    milliseconds_since "$start"
}

# pdsh starts the slaves detached, each the launch's slave command, sleep 600, recorded by its process id, and
# stops them by those ids. The record is named by the machine's host name, read once, without a program.
export PDSH_SSH_ARGS="-F $TEST_MACHINES/ssh_config -T -o BatchMode=yes %h"
pdsh_hosts=$(IFS=,; echo "${machines[*]}")
pdsh_run() { # slaves start|stop
    local command
    # shellcheck disable=SC2016 # expanded on the machines
    local record='read -r host </proc/sys/kernel/hostname; record='"$experiment"'/remote/pdsh-$host; '
    if [ "$2" = start ]; then
        # shellcheck disable=SC2016 # expanded on the machines
        command=$record'i=0; while [ $i -lt '"$1"' ]; do setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! >>"$record"; i=$((i + 1)); done'
    else
        # shellcheck disable=SC2016 # expanded on the machines
        command=$record'kill $(cat "$record") && rm "$record"'
    fi
    pdsh -R ssh -f "$fanout" -w "$pdsh_hosts" "$command"
}

script_run() { # launch|stop slaves
    if [ "$1" = launch ]; then
        (cd "$experiment" && ./launch_universal.sh "$master" 0 0 "$2" "${machines[@]}")
    else
        (cd "$experiment" && ./stop_universal.sh)
    fi
}

# The id of the latest run (run ids sort by start time).
latest_run() {
    find "$experiment/runs" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tail -n 1
}
# Waits until every slave of the latest run has started (its wrapper marks the start), and a second more, so
# that a status is timed against a running run, not beside the machines' last namespaces being made.
wait_until_started() { # slaves [machines]
    local run
    run=$experiment/remote/runs/$(latest_run)
    until [ "$(find "$run" -name 'slave-*.started' | wc -l)" -ge $((${2:-${#machines[@]}} * $1)) ]; do sleep 0.2; done
    sleep 1
}
status_of_latest() {
    (cd "$experiment" && ./status_universal.sh --tsv "$(latest_run)")
}
# Closes the latest run's shared connections, so that the next status opens new ones.
close_connections() {
    local run control
    run=$experiment/runs/$(latest_run)
    control=$(tr '\0' '\n' <"$run/settings" | sed -n 's/^CONTROL_DIRECTORY=//p')
    printf '%s\0' "${machines[@]}" | parallel --plain --will-cite --null --jobs "$fanout" \
        ssh "${ssh_options[@]}" -o "ControlPath=$control/%C" -O exit -- {} 2>/dev/null || true
}

if join_cgroups; then
    cpu_what="CPU ms of the benchmark's own processes (cgroup v2 cpu.stat)" cpu_columns="  here machines    all"
else
    cpu_what="CPU ms of the whole computer (/proc/stat: cgroup v2 cannot be written here)" cpu_columns="   all"
fi
# The CPU medians as columns under cpu_columns.
cpu_cells() { # median...
    if [ $# -eq 3 ]; then printf '%6s %8s %6s' "$@"; else printf '%6s' "$1"; fi
}
# The old and the new scripts by turns, at every machine x 16: wall and CPU time of each step, medians.
compare_with_baseline() {
    local work=$experiment/compare side round sides part step quarter medians
    local -A results=()
    # shellcheck source=bench/baseline.sh
    . "$top/bench/baseline.sh"
    extract_launch "$top" "$baseline" "$work/baseline"
    lay_out "$work/old" "$work/baseline/launch" 10 "$fanout"
    lay_out "$work/new" "$top/launch" 10 "$fanout"
    quarter=$((${#machines[@]} / 4))
    for ((round = 0; round < runs; round++)); do
        sides=(old new)
        [ $((round % 2)) -eq 0 ] || sides=(new old)
        for side in "${sides[@]}"; do
            experiment=$work/$side
            results[$side:launch]+="$(wall_and_cpu script_run launch 16)"$'\n'
            wait_until_started 16
            results[$side:status]+="$(wall_and_cpu status_of_latest)"$'\n'
            results[$side:stop]+="$(wall_and_cpu script_run stop)"$'\n'
            for ((part = 0; part < 4; part++)); do
                (cd "$experiment" && ./launch_universal.sh "$master" 0 0 16 "${machines[@]:part*quarter:quarter}") \
                    >/dev/null
            done
            wait_until_started 16 "$quarter"
            results[$side:list]+="$(wall_and_cpu list_runs)"$'\n'
            (cd "$experiment" && ./stop_universal.sh --all) >/dev/null
        done
    done
    experiment=${work%/compare}
    printf 'The scripts of %s (old) and of this tree (new) by turns, %s machines x 16 slaves, FANOUT %s,\n' \
        "$(git -C "$top" rev-parse --short "$baseline")" "${#machines[@]}" "$fanout"
    printf 'median of %s runs: wall ms, and %s, client and machines together\n' "$runs" "$cpu_what"
    printf ' %-44s | %8s | %8s | %8s | %8s\n' step 'old wall' 'new wall' 'old CPU' 'new CPU'
    for step in "launch:launch of ${#machines[@]} x 16" "status:status --tsv of that run" "stop:stop of that run" \
        "list:status list of 4 active runs of $quarter x 16"; do
        medians=()
        for side in old new; do
            medians+=("$(cut -d ' ' -f 1 <<<"${results[$side:${step%%:*}]%$'\n'}" | median)")
            medians+=("$(cut -d ' ' -f 2- <<<"${results[$side:${step%%:*}]%$'\n'}" |
                awk '{ sum = 0; for (i = 1; i <= NF; i++) sum += $i; print sum }' | median)")
        done
        printf ' %-44s | %8s | %8s | %8s | %8s\n' "${step#*:}" "${medians[0]}" "${medians[2]}" "${medians[1]}" \
            "${medians[3]}"
    done
}
list_runs() {
    (cd "$experiment" && ./status_universal.sh)
}
if [ -n "$baseline" ]; then
    compare_with_baseline
    exit 0
fi

printf '%s machines, FANOUT %s, median of %s runs (ms)\n' "${#machines[@]}" "$fanout" "$runs"
floors=()
for ((run = 0; run < runs; run++)); do floors+=("$(floor_ms)"); done
floor=$(printf '%s\n' "${floors[@]}" | median)
printf ' floor, "ssh NAME true" on every machine: %s\n\n' "$floor"
printf ' slaves a machine | launch | stop | pdsh start | pdsh stop | launch/floor | stop/floor | launch/pdsh\n'
warm=() cold=() cpu_rows=()
for slaves in 4 16; do
    launches=() stops=() pdsh_starts=() pdsh_stops=()
    for ((run = 0; run < runs; run++)); do
        launches+=("$(wall_and_cpu script_run launch "$slaves")")
        if [ "$slaves" -eq 16 ]; then
            wait_until_started "$slaves"
            warm+=("$(wall_and_cpu status_of_latest)")
            close_connections
            cold+=("$(wall_and_cpu status_of_latest)")
        fi
        stops+=("$(wall_and_cpu script_run stop)")
        pdsh_starts+=("$(wall_and_cpu pdsh_run "$slaves" start)")
        pdsh_stops+=("$(wall_and_cpu pdsh_run "$slaves" stop)")
    done
    launch=$(printf '%s\n' "${launches[@]}" | cut -d ' ' -f 1 | median)
    stop=$(printf '%s\n' "${stops[@]}" | cut -d ' ' -f 1 | median)
    pdsh_start=$(printf '%s\n' "${pdsh_starts[@]}" | cut -d ' ' -f 1 | median)
    pdsh_stop=$(printf '%s\n' "${pdsh_stops[@]}" | cut -d ' ' -f 1 | median)
    printf ' %16s | %6s | %4s | %10s | %9s | %12s | %10s | %11s\n' "$slaves" "$launch" "$stop" "$pdsh_start" \
        "$pdsh_stop" "$(ratio "$launch" "$floor")" "$(ratio "$stop" "$floor")" "$(ratio "$launch" "$pdsh_start")"
    # The CPU time varies less than the wall time on a computer shared with others.
    read -r -a launch_cpu <<<"$(printf '%s\n' "${launches[@]}" | cpu_medians)"
    read -r -a pdsh_cpu <<<"$(printf '%s\n' "${pdsh_starts[@]}" | cpu_medians)"
    cpu_rows+=("$(printf ' %16s | %s | %s | %11s' "$slaves" "$(cpu_cells "${launch_cpu[@]}")" \
        "$(cpu_cells "${pdsh_cpu[@]}")" "$(ratio "${launch_cpu[-1]}" "${pdsh_cpu[-1]}")")")
done
printf '\n %s, median of %s runs\n' "$cpu_what" "$runs"
printf ' %16s | %-*s | %-*s | launch/pdsh\n' "" "${#cpu_columns}" "launch" "${#cpu_columns}" "pdsh start"
printf ' slaves a machine | %s | %s | of all CPU\n' "$cpu_columns" "$cpu_columns"
printf '%s\n' "${cpu_rows[@]}"
printf '\n status of a run of %s x 16: wall ms and %s, median of %s runs\n' "${#machines[@]}" "$cpu_what" "$runs"
printf ' %34s   wall %s\n' "" "$cpu_columns"
for connections in warm cold; do
    declare -n times=$connections
    # shellcheck disable=SC2046 # the medians, one word each
    printf ' %-34s %6s %s\n' "$([ "$connections" = warm ] && echo "over the launch's open connections:" ||
        echo "over new connections:")" "$(printf '%s\n' "${times[@]}" | cut -d ' ' -f 1 | median)" \
        "$(cpu_cells $(printf '%s\n' "${times[@]}" | cpu_medians))"
done
