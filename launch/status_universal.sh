#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Shows the runs that launch_universal.sh recorded in runs/ beside it:
#   ./status_universal.sh [--tsv]            one line per run, newest first
#   ./status_universal.sh [--tsv] RUN_ID     one line per machine of the run (with --tsv, one per slave)
# Reads the run's record only, and asks the machines of active runs over ssh (FANOUT at once, through the
# launch's shared connections) what became of each slave: waiting out its DELAY, running, or ended (exited,
# time-limit, stopped, killed).
# With --tsv it prints a header line and tab-separated fields, in which a tab, line feed, backslash or other
# control byte is written as \t, \n, \\ or \xHH. Exits with 0, 1 when a machine could not be asked, 2 on bad
# usage or an unknown run.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/modules.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/modules.sh"

# What --help prints; answer_options calls it.
# shellcheck disable=SC2317
print_help() {
    cat <<'HELP'
usage: status_universal.sh [--tsv] [RUN_ID]

Shows the runs that launch_universal.sh recorded, newest first, one line each;
with RUN_ID, a line per machine of that run (how its slaves stand, or why it
was not started), then the master and a summary. It asks the machines of the
active runs what became of each slave. It runs in the experiment's src/
directory, on the computer that launched, and is not on PATH.

Options:
  --tsv     tab-separated columns under a header line (with RUN_ID, a line per
            slave), for programs such as ga-runs
  --help    print this help and exit

Exit status: 0 whatever it found (machines never started and slaves that failed
included), 1 only when a machine could not be asked, 2 for bad usage or an
unknown run.
HELP
}
answer_options print_help "usage: $program [--tsv] [RUN_ID]" --tsv -- "$@"
tsv=no
if [ "${1:-}" = --tsv ]; then
    tsv=yes
    shift
fi
[ $# -le 1 ] || fail "usage: $program [--tsv] [RUN_ID]"
[[ ${1:-} != -* ]] || fail "usage: $program [--tsv] [RUN_ID]"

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

# The rows of slave_rows as lines of --tsv, in one process: a run has a row for every slave. A row is a line,
# so no field holds a line feed.
tsv_rows() {
    LC_ALL=C awk -v FS='\037' -v OFS='\t' '
        function escaped(text,    out, i, character) {
            if (text !~ /[[:cntrl:]\\]/) return text
            out = ""
            for (i = 1; i <= length(text); i++) {
                character = substr(text, i, 1)
                if (character == "\\") out = out "\\\\"
                else if (character == "\t") out = out "\\t"
                else if (character ~ /[[:cntrl:]]/) out = out sprintf("\\x%02X", code[character])
                else out = out character
            }
            return out
        }
        BEGIN { for (i = 1; i < 256; i++) code[sprintf("%c", i)] = i }
        NF { for (i = 1; i <= NF; i++) $i = escaped($i); print }'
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

answers=$(mktemp -d) || fail "cannot make a temporary directory" 1
trap 'rm -rf "$answers"' EXIT

# Prints the rows "MACHINE INDEX ATTEMPT STATE STATUS SECONDS DETAIL" of the run's slaves, one a line, fields
# separated by the unit separator (byte 0x1f, which no name holds and, unlike a tab, read keeps between empty
# fields).
slave_rows() { # run-directory
    local machine result index recorded slave row failure slaves
    local -A attempt
    slaves=$(sed -n '4p' <(tr '\0' '\n' <"$1/arguments"))
    while IFS= read -r machine; do
        attempt=()
        machine_result "$1" "$machine"
        recorded_slaves_into recorded "$1" "$machine"
        for slave in "${recorded[@]}"; do
            index=${slave%% *}
            attempt[$index]=$((${attempt[$index]:-0} + 1))
        done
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
            read_state_answer "$answers/$machine.answer"
            for row in "${state_rows[@]}"; do
                index=${row%%$'\x1f'*}
                printf '%s\x1f%s\x1f%s\x1f%s\n' "$machine" "$index" "${attempt[$index]:-1}" "${row#*$'\x1f'}"
            done
        fi
    done <"$1/machine-list"
}

# The list of every run, newest first.
list_runs() {
    local run directory machines started running state master line
    [ "$tsv" = no ] || tsv_line run started machines running started_slaves master state
    for run in $(recorded_runs); do
        directory=$runs_directory/$run
        [ -s "$directory/arguments" ] || continue
        machines=$(grep -c '' "$directory/machine-list" 2>/dev/null)
        started=$(recorded_slave_count "$directory")
        running=0 state=ended
        if [ -e "$directory/plan-only" ]; then
            state=plan-only
        elif run_is_active "$directory"; then
            state=active
            running=$(load_recorded_settings "$directory" && engine_ask_machines "$directory" "$answers" >/dev/null &&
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
[[ $run_id =~ $run_id_pattern ]] || fail "$(quoted "$run_id") is not a run id (such as 20261222-173000)"
run_directory=$runs_directory/$run_id
if [ ! -d "$run_directory" ] || [ ! -s "$run_directory/arguments" ]; then
    fail "no run $run_id is recorded in $runs_directory"
fi
load_recorded_settings "$run_directory"
# A launch or stop under way holds the run: the record then shows what is known so far.
exec 9>>"$run_directory/lock" && flock -s -w 1 9 2>/dev/null
held=$?
unreachable=''
engine_ask_machines "$run_directory" "$answers" >/dev/null
for failure in "$answers"/*.failure; do
    [ ! -s "$failure" ] || unreachable=yes
done
rows=$(slave_rows "$run_directory")
master=$(master_state "$run_directory")

if [ "$tsv" = yes ]; then
    tsv_line machine slave attempt state status seconds detail
    tsv_rows <<<"$rows"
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
        machine_result "$run_directory" "$machine"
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
