#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Shows the runs that launch_universal.sh recorded in runs/ beside it:
#   ./status_universal.sh [--tsv]            one line per run, newest first
#   ./status_universal.sh [--tsv] RUN_ID     one line per machine of the run (with --tsv, one per slave)
# Reads the run's record, and asks the machines of active runs over ssh (FANOUT at once, through the launch's
# shared connections, every active run at once) what became of each slave: waiting out its DELAY, running,
# ended (exited, time-limit, stopped, killed) or lost. A run's numbers are "R running of S started, A asked":
# each slave once, at its latest attempt; R running, S in any state but not-started, A asked for (machines x
# SLAVES). It only reads, and takes no lock, so that no stop or retry waits for it; once it finds that an
# active run has ended, it records the run's numbers (runs/RUN_ID/ended), which later lists read instead of
# asking again. With --tsv it prints a header line and tab-separated fields, in which a tab, line feed,
# backslash or other control byte is written as \t, \n, \\ or \xHH. Exits with 0, 1 when a machine could not
# be asked, 2 on bad usage or an unknown run.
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
was not started), then the master and the run's numbers: "R running of S
started, A asked", each slave once, at its latest attempt. It asks the machines
of the active runs, all at once, what became of each slave, and takes no lock.
It runs in the experiment's src/ directory, on the computer that launched, and
is not on PATH.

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
# The moment this status began: a run whose directory changed since then is not recorded as ended.
: >"$answers/begun"

# Why a machine's slaves were not started, for its rows, in reason: its verdict (in result), or what is known
# without one.
machine_reason() { # run-directory machine held:yes|no
    machine_result "$1" "$2"
    if [ "$result" = started ]; then
        reason='no record of it there'
    elif [ -n "$result" ]; then
        reason=$result
    elif [ "$3" = yes ]; then
        reason='no answer yet'
    elif [ -e "$1/machines/$2/slaves" ]; then
        reason='no verdict: its launch ended before this machine had answered'
    else
        reason='not contacted'
    fi
}

# Prints the rows "MACHINE INDEX ATTEMPT STATE STATUS SECONDS DETAIL" of the run's slaves, one a line, fields
# separated by the unit separator (byte 0x1f, which no name holds and, unlike a tab, read keeps between empty
# fields): for every machine of the run, one row for every slave index 1 to SLAVES, at its latest attempt, as
# its machine answered (in the answers directory), else as the record here holds it. An index that no record
# holds is not-started, with the machine's reason. This shell says what it knows of each machine, a line each;
# one awk reads the records and the answers and writes every row, as a run may have thousands.
slave_rows() { # run-directory answers-directory held:yes|no
    local machine reason failure answer settled
    while IFS= read -r machine; do
        machine_reason "$1" "$machine" "$3"
        failure='' answer=''
        if [ -e "$1/machines/$machine/forgotten" ]; then
            failure="forgotten: a stop closed its part of the record"
        elif [ -s "$2/$machine.failure" ]; then
            { read -r failure <"$2/$machine.failure"; } 2>/dev/null
            [ ! -s "$2/$machine.tries" ] || failure+=" ($(<"$2/$machine.tries") tries)"
        elif [ -e "$2/$machine.answer" ]; then
            answer=$2/$machine.answer
        fi
        # A machine whose launch ended before its report did may hold more than the record here.
        settled=yes
        [ -n "$result" ] && [ ! -e "$1/machines/$machine/unsettled" ] || settled=''
        [ ! -e "$1/machines/$machine/stopped" ] || settled=yes
        printf '%s\x1f%s\x1f%s\x1f%s\x1f%s\n' "$machine" "$settled" "$answer" "${reason//$'\x1f'/ }" \
            "${failure//$'\x1f'/ }"
    done <"$1/machine-list" | awk -F '\037' -v slaves="$(run_slaves "$1")" -v record="$1/machines/" '
        # A start as the record holds it: "INDEX ID START", or "INDEX ID START ATTEMPT BOOT".
        function is_entry(text) {
            return text ~ /^[0-9]+ [0-9]+ [0-9]+( [1-9][0-9]* [-0-9a-f]+)?$/
        }
        {
            machine = $1; settled = $2; answer = $3; reason = $4; failure = $5
            delete attempt; delete state
            # The latest attempt of each slave in the record here; a start of the earlier scripts, which
            # has no number, is one more attempt.
            file = record machine "/slaves"
            while ((getline line < file) > 0) {
                if (!is_entry(line)) continue
                split(line, field, " ")
                number = (4 in field) ? field[4] + 0 : attempt[field[1]] + 1
                if (number > attempt[field[1]] + 0) attempt[field[1]] = number
            }
            close(file)
            # The machine answer: its own record of each slave (ga-slave), and its state (ga-state).
            while (answer != "" && (getline line < answer) > 0) {
                count = split(line, field, /[ \t]+/)
                if (field[1] == "ga-slave") {
                    entry = line; sub(/^ga-slave[ \t]+/, "", entry); sub(/[ \t]+$/, "", entry)
                    if (is_entry(entry) && count >= 5) attempt[field[2]] = field[5] + 0
                } else if (field[1] == "ga-state") {
                    detail = line
                    for (i = 1; i <= 5; i++) sub(/^[ \t]*[^ \t]+/, "", detail)
                    sub(/^[ \t]+/, "", detail); sub(/[ \t]+$/, "", detail)
                    state[field[2]] = field[3] "\037" (field[4] == "-" ? "" : field[4]) "\037" \
                        (field[5] == "-" ? "" : field[5]) "\037" detail
                }
            }
            if (answer != "") close(answer)
            for (index_ = 1; index_ <= slaves; index_++) {
                number = (index_ in attempt) ? attempt[index_] : 1
                if (index_ in state)
                    printf "%s\037%d\037%s\037%s\n", machine, index_, number, state[index_]
                else if (failure != "" && ((index_ in attempt) || settled == ""))
                    printf "%s\037%d\037%s\037unknown\037\037\037%s\n", machine, index_, number, failure
                else
                    printf "%s\037%d\037%s\037not-started\037\037\037%s\n", machine, index_, number, reason
            }
        }'
}

# The run's numbers from its rows, in run_running, run_started and run_asked, and in run_moving whether a row
# may still change by itself (running, waiting, or unknown but on a machine that no stop forgot).
count_rows() { # rows
    local counts
    counts=$(awk -F'\x1f' '
        NF { asked++; if ($4 == "running") running++; if ($4 != "not-started") started++
             if ($4 == "running" || $4 == "waiting" || ($4 == "unknown" && $7 !~ /^forgotten/)) moving = "yes" }
        END { printf "%d %d %d %s\n", running, started, asked, moving }' <<<"$1")
    read -r run_running run_started run_asked run_moving <<<"$counts"
}

# The list's numbers of a run that no machine needs to be asked about: each slave that the record here holds
# is started (at its latest attempt), none runs.
count_recorded() { # run-directory
    local machine machines=0
    local -A attempt
    run_running=0 run_started=0
    while IFS= read -r machine; do
        machines=$((machines + 1))
        recorded_attempts_into attempt "$1" "$machine"
        run_started=$((run_started + ${#attempt[@]}))
    done <"$1/machine-list"
    run_asked=$((machines * $(run_slaves "$1")))
}

# "2026-12-22 17:30:00" from the run id 20261222-173000 (and its suffix).
run_start() { # run-id
    local id=$1
    printf '%s-%s-%s %s:%s:%s' "${id:0:4}" "${id:4:2}" "${id:6:2}" "${id:9:2}" "${id:11:2}" "${id:13:2}"
}

# The list's line of a run, from its fields.
list_line() { # run machines running started asked master state
    if [ "$tsv" = yes ]; then
        tsv_line "$1" "$(date -d "$(run_start "$1")" --iso-8601=seconds)" "$2" "$3" "$4" "$6" "$7" "$5"
    else
        printf '%s: started %s, %s, %s running of %s started, %s asked, master %s, %s\n' "$1" "$(run_start "$1")" \
            "$(counted "$2" machine)" "$3" "$4" "$5" "$6" "$7"
    fi
}

# Asks the machines of an active run and writes its list fields, "MACHINES RUNNING STARTED ASKED STATE" after
# the master's state on a line of its own, to ANSWERS/RUN.row; records the run as ended when it has.
poll_run() { # run-directory held:yes|no
    local run=${1##*/} directory=$answers/${1##*/} rows master state=active machines
    mkdir -p "$directory"
    load_recorded_settings "$1"
    engine_ask_machines "$1" "$directory" >/dev/null 2>&1
    rows=$(slave_rows "$1" "$directory" "$2")
    count_rows "$rows"
    master=$(master_state "$1")
    machines=$(grep -c '' "$1/machine-list")
    if [ "$2" = no ] && [ "$master" != running ] && [ -z "$run_moving" ]; then
        state=ended
        record_ended "$1" "$answers/begun" "$machines" "$run_started" "$run_asked" "$master"
    fi
    printf '%s\n%s %s %s %s %s\n' "$master" "$machines" "$run_running" "$run_started" "$run_asked" "$state" \
        >"$answers/$run.row"
}

# The list of every run, newest first: the active ones are asked at once, each in a shell of its own; an ended
# one's numbers are read from its record.
list_runs() {
    local runs=() run directory master machines state row fields held
    local -A active=()
    mapfile -t runs < <(recorded_runs)
    held_runs_of "${runs[@]/#/$runs_directory/}"
    for run in "${runs[@]}"; do
        directory=$runs_directory/$run
        [ -s "$directory/arguments" ] || continue
        [ ! -e "$directory/plan-only" ] || continue
        read_ended "$directory" && continue
        if run_is_active "$directory" "$held_runs"; then
            held=no
            [[ $held_runs != *" $run "* ]] || held=yes
            active[$run]=yes
            (poll_run "$directory" "$held") &
        fi
    done
    wait
    [ "$tsv" = no ] || tsv_line run started machines running started_slaves master state asked
    for run in "${runs[@]}"; do
        directory=$runs_directory/$run
        [ -s "$directory/arguments" ] || continue
        if [ -e "$directory/plan-only" ]; then
            count_recorded "$directory"
            list_line "$run" "$(grep -c '' "$directory/machine-list")" 0 0 "$run_asked" "$(master_state "$directory")" \
                plan-only
        elif [ -s "$answers/$run.row" ]; then
            { read -r master && read -r machines row; } <"$answers/$run.row"
            read -r -a fields <<<"$row"
            list_line "$run" "$machines" "${fields[0]}" "${fields[1]}" "${fields[2]}" "$master" "${fields[3]}"
        elif read_ended "$directory"; then
            list_line "$run" "$ended_machines" 0 "$ended_started" "$ended_asked" "$ended_master" ended
        else
            count_recorded "$directory"
            master=$(master_state "$directory")
            machines=$(grep -c '' "$directory/machine-list")
            state=active
            if [ -z "${active[$run]:-}" ]; then
                state=ended
                record_ended "$directory" "$answers/begun" "$machines" "$run_started" "$run_asked" "$master"
            fi
            list_line "$run" "$machines" 0 "$run_started" "$run_asked" "$master" "$state"
        fi
    done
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
held=no
! run_is_held "$run_directory" || held=yes
unreachable=''
engine_ask_machines "$run_directory" "$answers" >/dev/null
for failure in "$answers"/*.failure; do
    [ ! -s "$failure" ] || unreachable=yes
done
rows=$(slave_rows "$run_directory" "$answers" "$held")
count_rows "$rows"
read_master_state "$run_directory"
state=active
if [ "$held" = no ] && [ "$master" != running ] && [ -z "$run_moving" ]; then
    state=ended
    record_ended "$run_directory" "$answers/begun" "$(grep -c '' "$run_directory/machine-list")" "$run_started" \
        "$run_asked" "$master"
fi

if [ "$tsv" = yes ]; then
    tsv_line machine slave attempt state status seconds detail
    tsv_rows <<<"$rows"
    case $master in
        running | stopped) master_row=$master ;;
        none) master_row='' ;;
        *) master_row=exited ;;
    esac
    [ -z "$master_row" ] || tsv_line "" master 1 "$master_row" "$master_status" "" ""
else
    [ "$held" = no ] || printf 'Run %s: a launch or stop holds the run: what it has recorded so far\n' "$run_id"
    slaves=$(run_slaves "$run_directory")
    while IFS= read -r machine; do
        machine_result "$run_directory" "$machine"
        tries=''
        [ ! -s "$answers/$machine.tries" ] || tries=" ($(<"$answers/$machine.tries") tries)"
        summary=$(awk -F'\x1f' -v machine="$machine" -v slaves="$slaves" '$1 == machine {
                count[$4]++
                if ($4 == "exited" && $5 == "0") zero++
                else if ($4 == "exited") { other++; statuses = statuses (statuses == "" ? "" : ", ") $5 }
                if ($4 == "unknown") detail = $7
            }
            END {
                if (count["unknown"] > 0) { printf "unknown (%s)", detail; exit }
                if (count["not-started"] == slaves) exit
                printf "%d running, %d waiting, %d exited with 0, %d ended otherwise%s, ",
                    count["running"], count["waiting"], zero, other + count["killed"],
                    (statuses == "" ? "" : " (" statuses ")")
                printf "%d by the time limit, %d stopped", count["time-limit"], count["stopped"]
                if (count["lost"] > 0) printf ", %d lost", count["lost"]
            }' <<<"$rows")
        machine_reason "$run_directory" "$machine" "$held"
        if [ "$result" = started ]; then
            printf '%s: started; %s%s\n' "$machine" "$summary" "$tries"
        else
            printf '%s: not started: %s%s%s\n' "$machine" "$reason" "${summary:+; $summary}" "$tries"
        fi
    done <"$run_directory/machine-list"
    printf 'master: %s\n' "$master"
    printf 'Run %s: %s running of %s started, %s asked, %s\n' "$run_id" "$run_running" "$run_started" "$run_asked" \
        "$state"
fi
[ -z "$unreachable" ] || exit 1
exit 0
