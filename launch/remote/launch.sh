# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2154 # the prelude and the scripts in front of it set the rest
# POSIX sh, the launch of a run on one machine (the ssh engine): the machine's shell reads it on its standard
# input, after a prelude that sets, quoted for it, GA_MACHINE, GA_MASTER_HOST, GA_SLAVES, GA_DELAY,
# GA_SLAVE_MINUTES, GA_RUN_ID, GA_LAUNCH_SLAVES ("all", 1 to GA_SLAVES, or "failed", those whose end record
# says that they exited with a status other than 0 or were killed, for a retry), slave_command, directory (the
# REMOTE_DIRECTORY) and wrapper (the slave's wrapper, remote/proc.sh and remote/slave.sh), and after
# remote/proc.sh, clock.sh, contain.sh and attempts.sh.
# It reports "ga-reached TIME", "ga-contained yes|no", "ga-slave INDEX ID START" for each slave as soon as it
# is recorded in LOGS/groups, then "ga-result started" or why not: ID is the unshare that holds a contained
# slave's namespace (which needs no session of its own, and so no setsid), or else the wrapper, which leads a
# session and process group of its own. It records itself as "PID START" in LOGS/launching, so that a stop
# can end it when its launch is gone. The files of a slave's earlier attempt K are kept in LOGS/attempt-K/.
# The machine's boot time goes to LOGS/clock, for the wrappers.
set -u
read_clock
export GA_MASTER_HOST GA_MACHINE GA_SLAVES GA_DELAY GA_SLAVE_MINUTES GA_RUN_ID
echo "ga-reached $reached"
cd "$directory" 2>/dev/null || { echo "ga-result no-directory"; exit 0; }
logs=$PWD/runs/$GA_RUN_ID/machines/$GA_MACHINE/logs
{ mkdir -p "$logs" && : >>"$logs/groups"; } 2>/dev/null || { echo "ga-result no-log-directory"; exit 0; }
[ -z "$boot" ] || echo "$boot" >"$logs/clock" 2>/dev/null
command -v setsid >/dev/null 2>&1 || { echo "ga-result no-setsid"; exit 0; }
choose_containment
echo "ga-contained $contained"
# A stop that finds this shell still starting slaves, its launch gone, ends it: it stops after recording the
# slave it is starting.
process_stat "$$"
echo "$$ $process_start" >"$logs/launching"
cancelled=
trap "cancelled=yes" TERM
# The earlier starts of a slave are in the record only when it held some before this launch.
[ -s "$logs/groups" ] && earlier_starts=$logs/groups || earlier_starts=/dev/null
index=0 position=0
while [ "$index" -lt "$GA_SLAVES" ] && [ -z "$cancelled" ]; do
    index=$((index + 1))
    [ "$GA_LAUNCH_SLAVES" = all ] || failed "$index" || continue
    keep_earlier_attempt "$index" "$earlier_starts"
    GA_SLAVE_INDEX=$index ${contain:-setsid} sh -c "$wrapper" ga-slave "$((position * GA_DELAY))" \
        "$GA_SLAVE_MINUTES" "$slave_command" "$logs" "$index" "$contained" </dev/null >"$logs/slave-$index.log" 2>&1 &
    process_stat "$!"
    echo "$index $! $process_start" >>"$logs/groups"
    echo "ga-slave $index $! $process_start"
    position=$((position + 1))
done
[ -z "$cancelled" ] || { echo "ga-result cancelled"; exit 0; }
echo "ga-result started"
