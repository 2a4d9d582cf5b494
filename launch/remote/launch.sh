# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2154 # the prelude and the scripts in front of it set the rest
# POSIX sh, the launch of a run on one machine (the ssh engine): the machine's shell reads it on its standard
# input, after a prelude that sets, quoted for it, GA_MACHINE, GA_MASTER_HOST, GA_SLAVES, GA_DELAY,
# GA_SLAVE_MINUTES, GA_RUN_ID, GA_LAUNCH_SLAVES ("all": every slave of 1 to GA_SLAVES that the machine's record
# does not hold yet; "failed": those, and every slave whose latest attempt failed: exited with a status other
# than 0, was killed, or is lost), slave_command, directory (the REMOTE_DIRECTORY) and wrapper (the slave's
# wrapper, remote/proc.sh and remote/slave.sh), and after remote/proc.sh, clock.sh, contain.sh, attempts.sh and
# record.sh. Everything is in one function, called by the last line, so that nothing runs before the whole
# script has arrived, and so that what follows the script on the standard input is the launch's to say.
# It reports "ga-reached TIME" and "ga-contained yes|no", and waits for a line on its standard input: the launch
# here has recorded that it reached the machine, and so may stop what starts there. On a retry it reports
# "ga-recorded INDEX ID START ATTEMPT BOOT" for every slave that the machine's record already held; then, for
# each slave it starts,
# "ga-slave INDEX ID START ATTEMPT BOOT" once the machine's record holds it (LOGS/slave-INDEX.record, see
# remote/record.sh; a slave that cannot be recorded is not started, and the launch ends with "ga-result
# no-record INDEX"). ID is the unshare that holds a contained slave's namespace (which needs no session of its
# own, and so no setsid), or else the wrapper, which leads a session and process group of its own. The launch
# here answers every such line with a line on the standard input once it has recorded the slave there too; this
# shell starts at most 16 slaves ahead of those answers, and none once its input has ended (its launch is
# gone: interrupted, cut off, out of time, or unable to record). Half a second after its last start it looks at
# the slaves that have started: each that has already ended by a failure is reported as "ga-ended INDEX HOW
# STATUS LINE" (HOW: exited, with its status, or killed, with the signal; LINE: the last line of its log)
# and the result is "ended-at-once"; else "ga-result started", or why not. It records itself as "PID START BOOT" in LOGS/launching, so that a stop, or a retry, can end it when its
# launch is gone; it ends such an earlier launch shell of the run first. The files of a slave's earlier attempt
# K are kept in LOGS/attempt-K/. The machine's boot time goes to LOGS/clock, for the wrappers.
launch_slaves() {
    read_clock
    read_boot_id
    export GA_MASTER_HOST GA_MACHINE GA_SLAVES GA_DELAY GA_SLAVE_MINUTES GA_RUN_ID
    echo "ga-reached $reached"
    cd "$directory" 2>/dev/null || { echo "ga-result no-directory"; return; }
    logs=$PWD/runs/$GA_RUN_ID/machines/$GA_MACHINE/logs
    { mkdir -p "$logs" && [ -w "$logs" ]; } 2>/dev/null || { echo "ga-result no-log-directory"; return; }
    [ -z "$boot" ] || echo "$boot" >"$logs/clock" 2>/dev/null
    command -v setsid >/dev/null 2>&1 || { echo "ga-result no-setsid"; return; }
    choose_containment
    echo "ga-contained $contained"
    end_launch_shell
    process_stat "$$"
    echo "$$ $process_start $boot_id" >"$logs/launching" 2>/dev/null || { echo "ga-result no-record launching"; return; }
    cancelled=
    trap "cancelled=yes" TERM
    # Nothing starts before the launch here knows of the machine; without it, nothing starts at all.
    read -r _ || return
    # The slaves to start, "INDEX ATTEMPT" a line; a record that holds none (a first launch) is not read.
    known=''
    set -- "$logs"/slave-*.record
    if [ -e "$1" ] || [ -s "$logs/groups" ]; then
        known=$(report_slaves)
        printf '%s\n' "$known" | sed -n 's/^ga-slave /ga-recorded /p'
    fi
    plan=$(printf '%s\n' "$known" | awk -v slaves="$GA_SLAVES" -v mode="$GA_LAUNCH_SLAVES" '
        $1 == "ga-slave" { attempt[$2] = $5 }
        $1 == "ga-state" && ($3 == "killed" || $3 == "lost" || ($3 == "exited" && $4 != "0")) { failed[$2] = 1 }
        END {
            for (slave = 1; slave <= slaves; slave++) {
                if (!(slave in attempt)) print slave, 1
                else if (mode == "failed" && (slave in failed)) print slave, attempt[slave] + 1
            }
        }')
    ahead=16 position=0 started=''
    while read -r index attempt <&3; do
        # An empty plan is one empty line.
        [ -n "$index" ] || continue
        [ -z "$cancelled" ] || break
        if [ "$ahead" -eq 0 ]; then
            # The launch here has recorded one more slave; an input that has ended: the launch is gone.
            read -r _ || { [ -n "$cancelled" ] || cancelled=lost; break; }
            ahead=1
        fi
        [ "$attempt" -eq 1 ] || keep_attempt "$index" "$((attempt - 1))"
        GA_SLAVE_INDEX=$index ${contain:-setsid} sh -c "$wrapper" ga-slave "$((position * GA_DELAY))" \
            "$GA_SLAVE_MINUTES" "$slave_command" "$logs" "$index" "$contained" "$attempt" </dev/null \
            >"$logs/slave-$index.log" 2>&1 &
        id=$!
        process_stat "$id"
        if ! echo "$index $id $process_start $attempt $boot_id" >"$logs/slave-$index.record" 2>/dev/null; then
            # Not recorded: its wrapper, still waiting for its record, never runs it.
            kill -s KILL "$id" 2>/dev/null
            kill -s KILL -- "-$id" 2>/dev/null
            echo "ga-result no-record $index"
            return
        fi
        echo "ga-slave $index $id $process_start $attempt $boot_id"
        ahead=$((ahead - 1)) position=$((position + 1))
        started="$started $index"
    done 3<<PLAN
$plan
PLAN
    [ "$cancelled" != lost ] || return
    [ -z "$cancelled" ] || { echo "ga-result cancelled"; return; }
    [ -n "$started" ] || { echo "ga-result started"; return; }
    sleep 0.5
    [ -z "$cancelled" ] || { echo "ga-result cancelled"; return; }
    ended_at_once=''
    for index in $started; do
        [ -e "$logs/slave-$index.started" ] || continue
        failed "$index" || continue
        [ "$end_how" = killed ] || end_signal=$end_status
        last=$(tail -n 1 "$logs/slave-$index.log" 2>/dev/null | tr -d '\r' | cut -c 1-300)
        # A shell's complaint starts with its name for the command (ga-slave), the line's number and, for a
        # contained slave, the eval that runs it.
        case $last in ga-slave:\ [0-9]*:\ *) last=${last#ga-slave: *: } last=${last#eval: } ;; esac
        echo "ga-ended $index $end_how $end_signal $last"
        ended_at_once=yes
    done
    if [ -n "$ended_at_once" ]; then echo "ga-result ended-at-once"; else echo "ga-result started"; fi
}
launch_slaves
