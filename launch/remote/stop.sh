# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2154 # the prelude sets groups and logs
# POSIX sh, the stop of what a run recorded: on a machine (the ssh engine), or here for the master; after a
# prelude that sets groups ("INDEX ID START" lines, one for every start) and logs (the machine's LOGS, or
# nothing), and after remote/proc.sh. It ends every recorded slave (or master) that is still the one recorded.
# A recorded id is the process that holds a contained slave's namespace (unshare, which leads no process
# group), or else the leader of a process group. The stop sends SIGTERM to the group, or to the holder's own
# process (its namespace's first, which passes it on), waits up to 10 s for the slave to end, then kills what
# is left: the group, or the holder, whose end kills its namespace. It reads the ids from groups and from the
# machine's own record, LOGS/groups, when logs names it, after ending a launch shell that LOGS/launching names
# and that still runs ("ga-cancelled"); prints "ga-stopped INDEX" or "ga-gone INDEX" for each, records the
# end of every stopped slave that left no end record, and ends with "ga-done". Needs no temporary file.

# Signals the group, or the holder itself, or, for SIGTERM, the first process of the holder namespace: its
# child, which its /proc lists (or, on a kernel without that list, every process names its parent).
signal_recorded() { # signal kind id
    if [ "$2" = group ]; then
        kill -s "$1" -- "-$3" 2>/dev/null
    elif [ "$1" != TERM ]; then
        kill -s "$1" "$3" 2>/dev/null
    else
        holder=$3 children=''
        if [ -e "/proc/$holder/task/$holder/children" ]; then
            { read -r children <"/proc/$holder/task/$holder/children"; } 2>/dev/null
        else
            set +f
            for process in /proc/[0-9]*; do
                process_stat "${process#/proc/}" || continue
                [ "$process_parent" != "$holder" ] || children="$children ${process#/proc/}"
            done
            set -f
        fi
        # A holder without a child yet is stopped all the same: it is killed 10 s later.
        # shellcheck disable=SC2086 # one id a word
        [ -z "$children" ] || kill -s TERM $children 2>/dev/null
        return 0
    fi
}
# A launch shell still starting slaves there, whose launch is gone (a broken link), starts no more.
if [ -n "${logs:-}" ] && read -r launcher launcher_start <"$logs/launching" 2>/dev/null &&
    process_stat "$launcher" && [ "$process_start" = "$launcher_start" ] && kill -s TERM "$launcher" 2>/dev/null; then
    echo "ga-cancelled"
    tries=0
    while kill -s 0 "$launcher" 2>/dev/null && [ "$tries" -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
    kill -s KILL "$launcher" 2>/dev/null
fi
machine_record=''
[ -z "${logs:-}" ] || machine_record=$(cat "$logs/groups" 2>/dev/null)
set -f
entries=$(printf "%s\n%s\n" "$groups" "$machine_record" | awk 'NF == 3 && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ &&
    $2 > 1 && $3 ~ /^[0-9]+$/ && !seen[$2]++ { print $1 ":" $2 ":" $3 }')
stopped=''
for entry in $entries; do
    index=${entry%%:*} rest=${entry#*:}
    id=${rest%%:*} start=${rest#*:}
    if recorded_kind "$id" "$start" && signal_recorded TERM "$kind" "$id"; then
        echo "ga-stopped $index"
        stopped="$stopped $index:$kind:$id"
    else
        echo "ga-gone $index"
    fi
done
# Waits, at most the given tenths of a second, until no stopped slave is left.
wait_for_stopped() { # tenths
    tries=0
    while [ "$tries" -lt "$1" ]; do
        left=
        for entry in $stopped; do
            rest=${entry#*:}
            signal_recorded 0 "${rest%%:*}" "${rest#*:}" && left=yes
        done
        [ -n "$left" ] || return 0
        sleep 0.1
        tries=$((tries + 1))
    done
}
wait_for_stopped 100
for entry in $stopped; do
    rest=${entry#*:}
    signal_recorded KILL "${rest%%:*}" "${rest#*:}"
done
# A killed process is gone a moment later: the stop ends when it is.
wait_for_stopped 50
for entry in $stopped; do
    index=${entry%%:*}
    if [ -n "${logs:-}" ] && [ -d "$logs" ] && [ ! -e "$logs/slave-$index.end" ]; then
        printf "status=\nhow=stopped\nended=%s\n" "$(date +%s)" >"$logs/slave-$index.end"
    fi
done
echo "ga-done"
