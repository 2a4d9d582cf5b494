#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The bundled launch and stop scripts at the test machines' largest, 240 machines with 4 and with 16 contained
# slaves each, beside what the same machines cost without them: the floor (GNU parallel running "ssh NAME
# true", as many at once as the launch's FANOUT) and pdsh (-R ssh, as many at once) starting the same number of
# detached slaves and stopping them; and the status of the 240 x 16 run, over the launch's open connections
# and over new ones. Prints medians and the ratios, of the wall time and of the whole computer's CPU time
# (machines included), which varies less on a shared computer. With --baseline COMMIT, instead: the scripts of
# that commit (old) and of this tree (new), by turns in every round, at 240 x 16: the launch, the status of the
# run, its stop, and the status list of 4 active runs (60 machines x 16 each). Runs under tests/test-machines:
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
trap 'rm -rf "$experiment"' EXIT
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
# Wall time (ms) and the CPU time of the whole computer, the machines' included (ms), of a command.
cpu_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
wall_and_cpu() { # command...
    local start ticks
    ticks=$(cpu_ticks)
    start=$(now)
    "$@" >/dev/null
    echo "$(milliseconds_since "$start") $((($(cpu_ticks) - ticks) * 1000 / $(getconf CLK_TCK)))"
}
median() { sort -n | awk '{ value[NR] = $1 } END { print value[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

floor_ms() {
    local start
    start=$(now)
    printf '%s\0' "${machines[@]}" | parallel --plain --will-cite --null --jobs "$fanout" ssh "${ssh_options[@]}" -- {} true
    milliseconds_since "$start"
}

# pdsh starts the slaves detached, each recorded by its process id, and stops them by those ids.
export PDSH_SSH_ARGS="-F $TEST_MACHINES/ssh_config -T -o BatchMode=yes %h"
pdsh_hosts=$(IFS=,; echo "${machines[*]}")
pdsh_run() { # slaves start|stop
    local command
    if [ "$2" = start ]; then
        # shellcheck disable=SC2016 # expanded on the machines
        command='i=0; while [ $i -lt '"$1"' ]; do setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! >>'"$experiment"'/remote/pdsh-$(hostname); i=$((i + 1)); done'
    else
        # shellcheck disable=SC2016 # expanded on the machines
        command='kill $(cat '"$experiment"'/remote/pdsh-$(hostname)) && rm '"$experiment"'/remote/pdsh-$(hostname)'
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
    printf 'median of %s runs: wall ms, and CPU ms as counted below the other tables\n' "$runs"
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
    # The CPU time of the whole computer varies less than the wall time on a computer shared with others.
    launch_cpu=$(printf '%s\n' "${launches[@]}" | cut -d ' ' -f 2 | median)
    pdsh_cpu=$(printf '%s\n' "${pdsh_starts[@]}" | cut -d ' ' -f 2 | median)
    cpu_rows+=("$(printf ' %16s | %10s | %14s | %15s' "$slaves" "$launch_cpu" "$pdsh_cpu" \
        "$(ratio "$launch_cpu" "$pdsh_cpu")")")
done
printf '\n CPU ms of the whole computer, median of %s runs\n' "$runs"
printf ' slaves a machine | launch CPU | pdsh start CPU | launch/pdsh CPU\n'
printf '%s\n' "${cpu_rows[@]}"
printf '\n status of a run of 240 x 16, wall ms and CPU ms of the whole computer, median of %s runs\n' "$runs"
printf ' over the launch'"'"'s open connections: %s\n' "$(printf '%s\n' "${warm[@]}" | sort -n | awk \
    '{ row[NR] = $0 } END { print row[int((NR + 1) / 2)] }')"
printf ' over new connections:             %s\n' "$(printf '%s\n' "${cold[@]}" | sort -n | awk \
    '{ row[NR] = $0 } END { print row[int((NR + 1) / 2)] }')"
