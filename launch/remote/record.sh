# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2034,SC2154 # logs, groups and job_alive are set by the script that follows it
# POSIX sh, sent in front of the machine's launch, state and stop scripts (after remote/proc.sh, whose
# functions it uses) and run with them on the machine. With logs naming the
# machine's LOGS: the machine's own record of the run, the truth that every later script goes by. The launch
# records each start of a slave, before the slave runs, as LOGS/slave-INDEX.record: one line "INDEX ID START
# ATTEMPT BOOT", the process that holds the slave (its wrapper, or the unshare that holds its namespace), that
# process's start (field 22 of its stat), the slave's attempt (1, then one more at every retry) and the
# machine's boot id. A retry keeps an earlier attempt K's files, its record among them, in LOGS/attempt-K/. A
# run of the earlier scripts has LOGS/groups instead, a line "INDEX ID START" for every start: the K-th start
# of an index is its attempt K, under a boot id that is not known ("-"). A reader takes whole lines only.
# groups, when set, is what the launch here recorded ("INDEX ID START [ATTEMPT BOOT]" lines): it fills in a
# slave that LOGS does not hold. Defines functions only.

# Whether the words are a start as the record holds it, "INDEX ID START ATTEMPT BOOT": numbers, an id above 1,
# an attempt from 1 on, a boot id of hexadecimal digits and dashes (or "-").
is_record() { # index id start attempt boot [rest]
    [ $# -eq 5 ] || return 1
    case $1:$2:$3:$4 in *[!0-9:]* | :* | *::* | *: | *:0) return 1 ;; esac
    case $5 in '' | *[!0-9a-f-]*) return 1 ;; esac
    [ "$2" -gt 1 ] && [ "$4" -ge 1 ]
}

# Sets records to the record's starts, "INDEX ID START ATTEMPT BOOT" a line: with "latest", the latest start of
# every slave; with "all", every start that it holds, earlier attempts included, each once. The files of the
# machine's record are read by the shell; an earlier form, or a start that the launch here recorded and the
# machine's record lacks, are merged in by one awk.
read_records() { # latest|all
    records='' merge=''
    case $- in *f*) set +f; noglob=yes ;; *) noglob='' ;; esac
    for record in "$logs"/slave-*.record; do
        { read -r record_line <"$record"; } 2>/dev/null || continue
        # shellcheck disable=SC2086 # the line's words
        ! is_record $record_line || records="$records$record_line
"
    done
    if [ "$1" = all ]; then
        for record in "$logs"/attempt-*/slave-*.record; do
            { read -r record_line <"$record"; } 2>/dev/null || continue
            # shellcheck disable=SC2086 # the line's words
            ! is_record $record_line || records="$records$record_line
"
        done
    fi
    [ -z "$noglob" ] || set -f
    [ ! -s "$logs/groups" ] || merge=yes
    while [ -z "$merge" ] && read -r index id start rest; do
        [ -n "$index" ] || continue
        if [ "$1" = all ]; then
            case $records in *" $id $start "*) ;; *) merge=yes ;; esac
        else
            case "
$records" in *"
$index "*) ;; *) merge=yes ;; esac
        fi
    done <<COPY
${groups:-}
COPY
    [ -n "$merge" ] || return 0
    records=$({
        printf '%s' "$records"
        if [ -s "$logs/groups" ]; then
            echo "--groups"
            while read -r record_line; do printf '%s\n' "$record_line"; done <"$logs/groups"
        fi
        echo "--copy"
        printf '%s\n' "${groups:-}"
    } 2>/dev/null | awk -v mode="$1" '
        BEGIN { source = 3 }
        /^--groups$/ { source = 2; next }
        /^--copy$/ { source = 1; next }
        {
            count = split($0, field, " ")
            if (count == 3) field[5] = "-"
            else if (count != 5 || field[4] !~ /^[1-9][0-9]*$/) next
            if (field[1] !~ /^[0-9]+$/ || field[2] !~ /^[0-9]+$/ || field[2] + 0 <= 1 || field[3] !~ /^[0-9]+$/ ||
                field[5] !~ /^[-0-9a-f]+$/) next
            # An earlier form: the K-th start of an index is its attempt K.
            if (count == 3) field[4] = ++starts[source, field[1]]
            line = field[1] " " field[2] " " field[3] " " field[4] " " field[5]
            if (!((field[2] ":" field[3]) in seen)) { seen[field[2] ":" field[3]] = 1; every[++total] = line }
            # What the machine recorded comes before what the launch here recorded, and a later attempt
            # before an earlier one.
            if (!(field[1] in rank) || source > rank[field[1]] ||
                (source == rank[field[1]] && field[4] + 0 > attempt[field[1]])) {
                if (!(field[1] in rank)) order[++slaves] = field[1]
                rank[field[1]] = source; attempt[field[1]] = field[4] + 0; latest[field[1]] = line
            }
        }
        END {
            if (mode == "all") for (i = 1; i <= total; i++) print every[i]
            else for (i = 1; i <= slaves; i++) print latest[order[i]]
        }')
}

# Prints, for every slave that the record holds, its latest start, "ga-slave INDEX ID START ATTEMPT BOOT", and
# what became of it, "ga-state INDEX STATE STATUS SECONDS [DETAIL]" (STATE: waiting, running, exited,
# time-limit, stopped, killed or lost; "-" for a STATUS or SECONDS not known; DETAIL, for a lost slave,
# "restarted" or "processes gone"), from its end record and start mark in LOGS and from whether the process
# recorded for it is still the one recorded (as the stop tells), under the same boot id; or else from
# job_alive (yes or no: whether the engine's job that holds the slaves still runs), when it is set.
report_slaves() {
    read_boot_id
    read_records latest
    verdicts=''
    while read -r index id start attempt boot; do
        [ -n "$index" ] || continue
        [ -z "${job_alive:-}" ] || continue
        [ ! -e "$logs/slave-$index.end" ] || continue
        if [ "$boot" != - ] && [ "$boot_id" != - ] && [ "$boot" != "$boot_id" ]; then
            verdicts="$verdicts $index:restarted"
        elif recorded_kind "$id" "$start" "$logs/slave-$index.log"; then
            verdicts="$verdicts $index:alive"
        fi
    done <<LATEST
$records
LATEST
    {
        set +f
        stat -c '%n %Y' -- "$logs"/slave-*.started 2>/dev/null
        echo "--latest"
        printf '%s' "$records"
    } | logs=$logs verdicts=$verdicts job_alive=${job_alive:-} awk '
        BEGIN {
            srand(); now = srand()
            count = split(ENVIRON["verdicts"], pairs, " ")
            for (i = 1; i <= count; i++) { split(pairs[i], pair, ":"); verdict[pair[1]] = pair[2] }
        }
        /^--latest$/ { in_latest = 1; next }
        # "PATH TIME" of a start mark, the path of which may hold blanks.
        !in_latest {
            name = $0; sub(/ [0-9]+$/, "", name); sub(/.*\/slave-/, "", name); sub(/\.started$/, "", name)
            begun[name] = $NF
            next
        }
        NF == 5 { print "ga-slave", $0; report($1) }
        function report(slave,    end, status, how, ended, signal, found, line, key, value, seconds) {
            end = ENVIRON["logs"] "/slave-" slave ".end"
            status = ""; how = ""; ended = ""; signal = ""; found = 0
            while ((getline line < end) > 0) {
                found = 1
                key = line; sub(/=.*/, "", key); value = substr(line, length(key) + 2)
                if (key == "status") status = value
                else if (key == "how") how = value
                else if (key == "ended") ended = value
                else if (key == "signal") signal = value
            }
            close(end)
            if (found) {
                if (how == "killed") status = signal
                seconds = (slave in begun && ended != "") ? ended - begun[slave] : "-"
                print "ga-state", slave, (how == "" ? "exited" : how), (status == "" ? "-" : status), seconds
            } else if (ENVIRON["job_alive"] == "no" || (ENVIRON["job_alive"] == "" && !(slave in verdict)))
                print "ga-state", slave, "lost - - processes gone"
            else if (verdict[slave] == "restarted") print "ga-state", slave, "lost - - restarted"
            else if (slave in begun) print "ga-state", slave, "running -", now - begun[slave]
            else print "ga-state", slave, "waiting - -"
        }'
}

# Ends a launch shell of the run that is still starting slaves here (its launch was cut off), as LOGS/launching
# names it ("PID START BOOT"), while it is still that process, under the same boot id: SIGTERM, which it takes
# after recording the slave it is starting, and SIGKILL 5 s later. Status 0 when there was one.
end_launch_shell() {
    { read -r launcher launcher_start launcher_boot <"$logs/launching"; } 2>/dev/null || return 1
    [ "$launcher" != "$$" ] && { [ -z "$launcher_boot" ] || [ "$launcher_boot" = "$boot_id" ]; } || return 1
    process_stat "$launcher" && [ "$process_start" = "$launcher_start" ] && [ "$process_command" = sh ] || return 1
    kill -s TERM "$launcher" 2>/dev/null || return 1
    tries=0
    while kill -s 0 "$launcher" 2>/dev/null && [ "$tries" -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    kill -s KILL "$launcher" 2>/dev/null
    return 0
}
