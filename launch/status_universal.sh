#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Shows the runs that launch_universal.sh recorded in runs/ beside it:
#   ./status_universal.sh [--tsv]            one line per run, newest first
#   ./status_universal.sh [--tsv] RUN_ID     one line per machine of the run (with --tsv, one per slave)
# Reads the run's record only, and asks the machines of active runs over ssh (GNU parallel, FANOUT at once)
# what became of each slave: waiting out its DELAY, running, or ended (exited, time-limit, stopped, killed).
# With --tsv it prints a header line and tab-separated fields, in which a tab, line feed, backslash or other
# control byte is written as \t, \n, \\ or \xHH. Exits with 0, 1 when a machine could not be asked, 2 on bad
# usage or an unknown run.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=universal_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/universal_common.sh"
# shellcheck source-path=SCRIPTDIR source=universal_ssh.sh
. "$script_directory/universal_ssh.sh"

tsv=no
if [ "${1:-}" = --tsv ]; then
    tsv=yes
    shift
fi
[ $# -le 1 ] || fail "usage: $program [--tsv] [RUN_ID]"
[[ ${1:-} != -* ]] || fail "usage: $program [--tsv] [RUN_ID]"
command -v parallel >/dev/null || fail "GNU parallel is not installed (Debian package parallel)" 1

# A field of the --tsv output.
tsv_field() { # text
    local LC_ALL=C text=$1 escaped='' character index
    if [[ $text =~ [[:cntrl:]\\] ]]; then
        for ((index = 0; index < ${#text}; index++)); do
            character=${text:index:1}
            case $character in
                "\\") escaped+="\\\\" ;;
                $'\t') escaped+='\t' ;;
                $'\n') escaped+='\n' ;;
                [[:cntrl:]]) escaped+=$(printf '\\x%02X' "'$character") ;;
                *) escaped+=$character ;;
            esac
        done
        text=$escaped
    fi
    printf '%s' "$text"
}

tsv_line() { # field...
    local field first=yes
    for field in "$@"; do
        [ -n "$first" ] || printf '\t'
        first=''
        tsv_field "$field"
    done
    printf '\n'
}

# The master's state: "running", "ended with status N", "ended" (status not recorded) or "none".
master_state() { # run-directory
    local field status=''
    if [ ! -s "$1/master" ]; then
        echo none
    elif master_runs "$1"; then
        echo running
    else
        while IFS= read -r field; do
            [[ $field != status=* ]] || status=${field#status=}
        done <"$1/master.end" 2>/dev/null
        echo "ended${status:+ with status $status}"
    fi
}

# POSIX sh, run on a machine: for every "INDEX GROUP START" of the variable groups, one line
# "ga-state INDEX STATE STATUS SECONDS", from the slave's end record and start mark in LOGS and whether its
# process group still runs; then "ga-done".
# shellcheck disable=SC2016,SC2089 # expanded where it runs
state_script='
now=$(date +%s)
# Every start mark of the run here with its time of change, "INDEX SECONDS" a line, from one stat.
starts=$(cd "$logs" 2>/dev/null && stat -c "%n %Y" -- slave-*.started 2>/dev/null)
group_runs() {
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || { kill -s 0 -- "-$1" 2>/dev/null; return; }
    set -- "$1" "$2" ${stat##*) }
    [ "$5" = "$1" ] && [ "${22}" = "$2" ]
}
started_at() { # index: the time of its start mark, or nothing
    printf "%s\n" "$starts" | while read -r name seconds; do
        [ "$name" != "slave-$1.started" ] || { echo "$seconds"; break; }
    done
}
printf "%s\n" "$groups" | while read -r index group start; do
    [ -n "$index" ] || continue
    begun=$(started_at "$index")
    status= how= ended= signal=
    if [ -e "$logs/slave-$index.end" ]; then
        while IFS== read -r name value; do
            case $name in
                status) status=$value ;;
                how) how=$value ;;
                ended) ended=$value ;;
                signal) signal=$value ;;
            esac
        done <"$logs/slave-$index.end"
        [ "$how" != killed ] || status=$signal
        seconds=
        [ -z "$begun" ] || [ -z "$ended" ] || seconds=$((ended - begun))
        echo "ga-state $index ${how:-exited} ${status:--} ${seconds:--}"
    elif group_runs "$group" "$start"; then
        if [ -n "$begun" ]; then
            echo "ga-state $index running - $((now - begun))"
        else
            echo "ga-state $index waiting - -"
        fi
    else
        echo "ga-state $index killed - -"
    fi
done
echo "ga-done"
'

# One machine of the run: its slaves' states in status/NAME of the answers directory.
# shellcheck disable=SC2317 # run by parallel
ask_machine() { # machine
    local machine=$1 directory=$GA_STATUS_RUN_DIRECTORY/machines/$1 status=0 groups logs
    # Each slave's latest attempt.
    groups=$(awk '$1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $2 > 1 && $3 ~ /^[0-9]+$/ {
            if (!($1 in latest)) order[++count] = $1
            latest[$1] = $1 " " $2 " " $3
        }
        END { for (i = 1; i <= count; i++) print latest[order[i]] }' "$directory/slaves")
    logs=$REMOTE_DIRECTORY/runs/$GA_STATUS_RUN_ID/machines/$machine/logs
    set_ssh_command
    printf 'groups=%s\nlogs=%s\n%s' "$(sh_quote "$groups")" "$(sh_quote "$logs")" "$GA_STATUS_SCRIPT" |
        "${ssh_command[@]}" -- "$machine" sh -s >"$GA_STATUS_ANSWERS/$machine.answer" \
            2>"$GA_STATUS_ANSWERS/$machine.ssh" || status=$?
    local line done=''
    while IFS= read -r line; do [ "$line" != ga-done ] || done=yes; done <"$GA_STATUS_ANSWERS/$machine.answer"
    if [ "$status" -ne 0 ] || [ -z "$done" ]; then
        ssh_failure "$status" "$GA_STATUS_ANSWERS/$machine.ssh" >"$GA_STATUS_ANSWERS/$machine.failure"
    fi
    return 0
}

# The settings that the launch recorded, checked; a run recorded before REMOTE_DIRECTORY was kept its
# default, this directory.
load_settings_of() { # run-directory
    load_recorded_settings "$1"
    [ -n "$REMOTE_DIRECTORY" ] || REMOTE_DIRECTORY=$script_directory
    check_engine_settings "in the record of run ${1##*/}"
    check_control_directory
}

answers=$(mktemp -d) || fail "cannot make a temporary directory" 1
trap 'rm -rf "$answers"' EXIT

# Asks every started machine of the run, at once, what became of its slaves.
ask_machines() { # run-directory
    local list=$answers/machines.nul machine result
    : >"$list"
    while IFS= read -r machine; do
        result=''
        { read -r result <"$1/machines/$machine/result"; } 2>/dev/null
        [ "$result" != started ] || printf '%s\0' "$machine" >>"$list"
    done <"$1/machine-list"
    GA_STATUS_RUN_DIRECTORY=$1 GA_STATUS_RUN_ID=${1##*/} GA_STATUS_SCRIPT=$state_script GA_STATUS_ANSWERS=$answers
    # shellcheck disable=SC2090 # the script is text for the machines, not words here
    export GA_STATUS_RUN_DIRECTORY GA_STATUS_RUN_ID GA_STATUS_SCRIPT GA_STATUS_ANSWERS SSH_CONFIG CONNECT_TIMEOUT
    export REMOTE_DIRECTORY CONTROL_DIRECTORY
    export -f ask_machine sh_quote set_ssh_command ssh_failure
    for_each_machine ask_machine "$list" "$answers/joblog" "$answers/engine.log" </dev/null
}

# Prints the rows "MACHINE INDEX ATTEMPT STATE STATUS SECONDS DETAIL" of the run's slaves, one a line, fields
# separated by the unit separator (byte 0x1f, which no name holds and, unlike a tab, read keeps between empty
# fields).
slave_rows() { # run-directory
    local machine result index rest word state status seconds failure slaves
    local -A attempt
    slaves=$(sed -n '4p' <(tr '\0' '\n' <"$1/arguments"))
    while IFS= read -r machine; do
        result='' attempt=()
        { read -r result <"$1/machines/$machine/result"; } 2>/dev/null
        while read -r index rest; do
            attempt[$index]=$((${attempt[$index]:-0} + 1))
        done <"$1/machines/$machine/slaves" 2>/dev/null
        if [ "$result" != started ]; then
            for ((index = 1; index <= slaves; index++)); do
                printf '%s\x1f%s\x1f%s\x1fnot-started\x1f\x1f\x1f%s\n' "$machine" "$index" "${attempt[$index]:-1}" \
                    "${result:-no answer}"
            done
        elif [ -s "$answers/$machine.failure" ] || [ ! -e "$answers/$machine.answer" ]; then
            failure=''
            { read -r failure <"$answers/$machine.failure"; } 2>/dev/null
            for index in "${!attempt[@]}"; do
                printf '%s\x1f%s\x1f%s\x1funknown\x1f\x1f\x1f%s\n' "$machine" "$index" "${attempt[$index]}" \
                    "${failure:-not asked}"
            done | sort -t $'\x1f' -k2,2n
        else
            while read -r word index state status seconds; do
                [ "$word" = ga-state ] || continue
                [ "$status" != - ] || status=''
                [ "$seconds" != - ] || seconds=''
                printf '%s\x1f%s\x1f%s\x1f%s\x1f%s\x1f%s\x1f\n' "$machine" "$index" "${attempt[$index]:-1}" "$state" \
                    "$status" "$seconds"
            done <"$answers/$machine.answer"
        fi
    done <"$1/machine-list"
}

# The list of every run, newest first.
list_runs() {
    local run directory machines started running state master line
    [ "$tsv" = no ] || tsv_line run started machines running started_slaves master state
    for run in $(find "$runs_directory" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' 2>/dev/null |
        grep -E "$run_id_pattern" | sort -r); do
        directory=$runs_directory/$run
        [ -s "$directory/arguments" ] || continue
        machines=$(grep -c '' "$directory/machine-list" 2>/dev/null)
        started=$(cat "$directory"/machines/*/slaves 2>/dev/null | grep -c '')
        running=0 state=ended
        if [ -e "$directory/plan-only" ]; then
            state=plan-only
        elif run_is_active "$directory"; then
            state=active
            running=$(load_settings_of "$directory" && ask_machines "$directory" >/dev/null &&
                slave_rows "$directory" | awk -F'\x1f' '$4 == "running"' | grep -c '')
        fi
        master=$(master_state "$directory")
        if [ "$tsv" = yes ]; then
            tsv_line "$run" "$(date -d "$(run_start "$run")" --iso-8601=seconds)" "$machines" "$running" "$started" \
                "$master" "$state"
        else
            line="$run: started $(run_start "$run"), $(counted "${machines:-0}" machine), $running of"
            printf '%s %s running, master %s, %s\n' "$line" "$(counted "$started" slave)" "$master" "$state"
        fi
        rm -f "$answers"/*.answer "$answers"/*.failure "$answers"/*.ssh
    done
}

# "2026-12-22 17:30:00" from the run id 20261222-173000 (and its suffix).
run_start() { # run-id
    local id=$1
    printf '%s-%s-%s %s:%s:%s' "${id:0:4}" "${id:4:2}" "${id:6:2}" "${id:9:2}" "${id:11:2}" "${id:13:2}"
}

if [ $# -eq 0 ]; then
    list_runs
    exit 0
fi

run_id=$1
[[ $run_id =~ $run_id_pattern ]] || fail "'$(shown "$run_id")' is not a run id (such as 20261222-173000)"
run_directory=$runs_directory/$run_id
if [ ! -d "$run_directory" ] || [ ! -s "$run_directory/arguments" ]; then
    fail "no run $run_id is recorded in $runs_directory"
fi
load_settings_of "$run_directory"
# A launch or stop under way holds the run: the record then shows what is known so far.
exec 9>>"$run_directory/lock" && flock -s -w 1 9 2>/dev/null
held=$?
unreachable=''
ask_machines "$run_directory" >/dev/null
for failure in "$answers"/*.failure; do
    [ ! -s "$failure" ] || unreachable=yes
done
rows=$(slave_rows "$run_directory")
master=$(master_state "$run_directory")

if [ "$tsv" = yes ]; then
    tsv_line machine slave attempt state status seconds detail
    while IFS=$'\x1f' read -r machine index attempt state status seconds detail; do
        [ -n "$machine" ] || continue
        tsv_line "$machine" "$index" "$attempt" "$state" "$status" "$seconds" "$detail"
    done <<<"$rows"
    master_status=''
    case $master in
        running) master_row=running ;;
        none) master_row=none ;;
        'ended with status '*) master_status=${master#ended with status } master_row=exited ;;
        *) master_row=exited ;;
    esac
    [ "$master_row" = none ] || tsv_line "" master 1 "$master_row" "$master_status" "" ""
else
    [ "$held" -eq 0 ] || printf 'Run %s: a launch or stop holds the run: what it has recorded so far\n' "$run_id"
    total=0 running_total=0
    while IFS= read -r machine; do
        result=''
        { read -r result <"$run_directory/machines/$machine/result"; } 2>/dev/null
        if [ "$result" != started ]; then
            printf '%s: not started: %s\n' "$machine" "${result:-no answer yet}"
            continue
        fi
        summary=$(awk -F'\x1f' -v machine="$machine" '$1 == machine {
                count[$4]++
                if ($4 == "exited" && $5 == "0") zero++
                else if ($4 == "exited") { other++; statuses = statuses (statuses == "" ? "" : ", ") $5 }
                if ($4 == "unknown") detail = $7
            }
            END {
                if (count["unknown"] > 0) { printf "unknown (%s)", detail; exit }
                printf "%d running, %d waiting, %d exited with 0, %d ended otherwise%s, ",
                    count["running"], count["waiting"], zero, other + count["killed"],
                    (statuses == "" ? "" : " (" statuses ")")
                printf "%d by the time limit, %d stopped", count["time-limit"], count["stopped"]
            }' <<<"$rows")
        printf '%s: started; %s\n' "$machine" "$summary"
    done <"$run_directory/machine-list"
    running_total=$(awk -F'\x1f' '$4 == "running"' <<<"$rows" | grep -c '')
    total=$(awk -F'\x1f' '$4 != "not-started"' <<<"$rows" | grep -c '')
    printf 'master: %s\n' "$master"
    # Active: something of it may still run (a slave running, waiting or not known), or a launch holds it.
    state=ended
    if [ "$held" -ne 0 ] || [ "$master" = running ] ||
        awk -F'\x1f' '$4 == "running" || $4 == "waiting" || $4 == "unknown" { found = 1 } END { exit !found }' \
            <<<"$rows"; then
        state=active
    fi
    printf 'Run %s: %s of %s running, %s\n' "$run_id" "$running_total" "$(counted "$total" slave)" "$state"
fi
[ -z "$unreachable" ] || exit 1
exit 0
