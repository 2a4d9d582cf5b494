# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2154 # the prelude sets the rest
# POSIX sh, the stop of what a run recorded: on a machine (the ssh engine), or here for the master; after a
# prelude that sets groups (what the launch here recorded, "INDEX ID START [ATTEMPT BOOT]" lines, one for every
# start), logs (the machine's LOGS, or nothing for the master), master_log (the master's log, for the master),
# run_id and machine (the run's GA_RUN_ID and GA_MACHINE there), and after remote/proc.sh and remote/record.sh. It first ends a launch shell of the run that LOGS/launching names and that still runs,
# its launch gone ("ga-cancelled"). Then it ends every start that the machine's record holds (earlier attempts
# included) or that groups names, while it is still the process recorded under this boot id, and one of the
# run's (recorded_kind): a contained slave's namespace holder (unshare, which leads no process group) gets
# SIGTERM through the namespace's first process, which passes it on, and an uncontained slave's process group
# gets it whole; 10 s later what is left gets SIGKILL: the holder, whose end kills its namespace, or the group.
# It prints "ga-stopped INDEX" or "ga-gone INDEX" (with "restarted" when the start was recorded under another
# boot id: no id of it is signalled) for each, records the end of every stopped slave that left no end record,
# prints "ga-left N" when processes of an uncontained slave of the run are left there (they left its process
# group), "ga-slave INDEX ID START ATTEMPT BOOT" for the latest start of every slave that the machine's record
# holds, and ends with "ga-done". Needs no temporary file.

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
read_boot_id
# A launch shell still starting slaves there, whose launch is gone (a broken link), starts no more.
if [ -n "${logs:-}" ] && end_launch_shell; then echo "ga-cancelled"; fi
set -f
stopped='' grouped=''
read_records all
while read -r index id start attempt boot; do
    [ -n "$index" ] || continue
    if [ "$boot" != - ] && [ "$boot_id" != - ] && [ "$boot" != "$boot_id" ]; then
        echo "ga-gone $index restarted"
        continue
    fi
    log=${master_log:-$logs/slave-$index.log}
    if recorded_kind "$id" "$start" "$log" "$logs/attempt-$attempt/slave-$index.log" &&
        signal_recorded TERM "$kind" "$id"; then
        echo "ga-stopped $index"
        stopped="$stopped $index:$attempt:$kind:$id"
        [ "$kind" != group ] || [ -n "${master_log:-}" ] || grouped=yes
    else
        echo "ga-gone $index"
    fi
done <<RECORDS
$records
RECORDS
# Waits, at most the given tenths of a second, until no stopped slave is left.
wait_for_stopped() { # tenths
    tries=0
    while [ "$tries" -lt "$1" ]; do
        left=
        for entry in $stopped; do
            rest=${entry#*:*:}
            signal_recorded 0 "${rest%%:*}" "${rest#*:}" && left=yes
        done
        [ -n "$left" ] || return 0
        sleep 0.1
        tries=$((tries + 1))
    done
}
wait_for_stopped 100
for entry in $stopped; do
    rest=${entry#*:*:}
    signal_recorded KILL "${rest%%:*}" "${rest#*:}"
done
# A killed process is gone a moment later: the stop ends when it is.
wait_for_stopped 50
# The end record of a stopped slave that wrote none goes beside its log (its attempt's, when a retry moved it),
# whole: under a temporary name, then renamed.
now=$(date +%s)
for entry in $stopped; do
    index=${entry%%:*} rest=${entry#*:}
    attempt=${rest%%:*}
    [ -n "${logs:-}" ] || continue
    directory=$logs
    [ ! -e "$logs/attempt-$attempt/slave-$index.log" ] || directory=$logs/attempt-$attempt
    partial=$directory/.slave-$index.end.$$
    [ -e "$directory/slave-$index.end" ] ||
        { printf "status=\nhow=stopped\nended=%s\n" "$now" >"$partial" &&
            mv -f "$partial" "$directory/slave-$index.end"; } 2>/dev/null || rm -f "$partial"
done
# What an uncontained slave started outside its process group is out of the stop's reach: it is counted, by
# the run's values in its environment.
if [ -n "$grouped" ] && [ -n "${run_id:-}" ]; then
    set +f
    left=$(grep -l -s -z -x -F -e "GA_RUN_ID=$run_id" /proc/[0-9]*/environ </dev/null |
        while IFS= read -r environment; do
            grep -q -s -z -x -F -e "GA_MACHINE=$machine" "$environment" && echo "${environment%/environ}"
        done | grep -c '')
    [ "$left" -eq 0 ] || echo "ga-left $left"
fi
if [ -n "${logs:-}" ]; then
    read_records latest
    while read -r index rest; do [ -z "$index" ] || echo "ga-slave $index $rest"; done <<RECORDS
$records
RECORDS
fi
echo "ga-done"
