# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2154 # process_state and uptime are set by remote/proc.sh, in front of it
# POSIX sh, the wrapper of one slave, on its machine or node: the launch starts it, after remote/proc.sh, as
#   sh -c WRAPPER ga-slave DELAY MINUTES COMMAND LOGS INDEX CONTAINED
# as the first process of a PID namespace of its own when contained, so that everything the slave starts, in
# any session or process group, ends with it. It waits out the slave's DELAY (a stop then ends it before the
# slave starts), then runs the slave: in a session of its own when uncontained, so that its process group is
# its own. SIGTERM (a stop) and the time limit send SIGTERM to every process of the slave, and SIGKILL 10 s
# later to what is left; when the slave ends by itself, what it left gets the same. It records the slave's
# start in LOGS/slave-INDEX.started (its time of change is the start) and its end in LOGS/slave-INDEX.end:
# status=, how= (exited, time-limit, stopped or killed, with signal=) and ended= (seconds since the epoch).
# The time limit is a process group of its own, which ignores SIGTERM: it signals the wrapper when the limit
# is reached and kills the slave 10 s later; it is ended as a group, by SIGKILL, which no helper can miss by
# being too new to have set up its handler. A contained slave that a stop ends gets its SIGKILL from the
# stop, which kills the namespace 10 s after its SIGTERM.
delay=$1 minutes=$2 command=$3 logs=$4 index=$5 contained=$6
how='' signal='' timer='' slave='' status='' ended='' signalled=''
# Contained, the slave is every other process of the namespace, which its own /proc lists: cheaper than kill
# -1, which looks at every process of the computer.
slave_processes() { # sets processes to their ids
    processes=
    for entry in /proc/[0-9]*; do
        [ "$entry" = /proc/1 ] || ! running "${entry#/proc/}" || processes="$processes ${entry#/proc/}"
    done
}
signal_slave() {
    if [ "$contained" = yes ]; then
        slave_processes
        # shellcheck disable=SC2086 # one id a word
        [ -z "$processes" ] || kill -s "$1" $processes 2>/dev/null
    else
        kill -s "$1" -- "-$slave" 2>/dev/null
    fi
}
running() { # pid: there and not ended (a process that ended is a zombie until it is waited for)
    process_stat "$1" && [ "$process_state" != Z ]
}
# Whether the process of the slave itself has ended, its status known: the last wait reaped it, or this does.
slave_ended() {
    [ -z "$ended" ] || return 0
    if [ -e "/proc/$slave" ]; then
        running "$slave" && return 1
        wait "$slave"
        status=$?
    fi
    ended=yes
}
# A stop or the time limit: SIGTERM to every process of the slave, at once, whatever the wrapper is doing.
# shellcheck disable=SC2317 # run by the traps below
end_slave() { # how
    [ -n "$how" ] || how=$1
    [ -n "$signalled" ] || { signal_slave TERM; signalled=yes; }
}
slave_left() {
    if [ "$contained" = yes ]; then slave_processes && [ -n "$processes" ]; else kill -s 0 -- "-$slave" 2>/dev/null; fi
}
# The time now, in seconds since the epoch, from the boot time that the launch recorded in LOGS/clock
# (centiseconds) and the uptime, which needs no program, as every slave of a stop ends at the same moment;
# else from date.
now_seconds() { # sets now
    { read -r boot <"$logs/clock"; } 2>/dev/null || boot=''
    case $boot in
        '' | 0* | *[!0-9]*) now=$(date +%s) ;;
        *) if read_uptime; then now=$(((boot + uptime) / 100)); else now=$(date +%s); fi ;;
    esac
}
record_end() { # status
    now_seconds
    printf "status=%s\nhow=%s\n%sended=%s\n" "$1" "${how:-exited}" "${signal:+signal=$signal
}" "$now" >"$logs/slave-$index.end"
}
trap "how=stopped" TERM
if [ "$delay" -gt 0 ]; then
    sleep "$delay" &
    waiter=$!
    wait "$waiter"
    kill "$waiter" 2>/dev/null
fi
if [ -n "$how" ]; then
    record_end ""
    exit 0
fi
trap "end_slave stopped" TERM
trap "end_slave time-limit" USR1
: >"$logs/slave-$index.started"
if [ "$contained" = yes ]; then
    # The namespace holds all of the slave, whatever its sessions: its shell is a subshell of this one, which
    # costs a fork and no program, and gets the command as sh -c would: no positional parameters, none of
    # the variables or functions here, the default traps.
    (
        set -- "$command"
        unset -v delay minutes command logs index contained how signal timer slave status ended signalled waiter
        unset -f slave_processes signal_slave running slave_ended end_slave slave_left now_seconds record_end \
            process_stat recorded_kind read_uptime
        eval "set --
$1"
    ) &
else
    setsid sh -c "$command" ga-slave &
fi
slave=$!
if [ "$minutes" -gt 0 ]; then
    if [ "$contained" = yes ]; then target=-1; else target=-$slave; fi
    setsid sh -c "trap \"\" TERM; sleep \"\$1\" && kill -s USR1 \"\$2\" && sleep 10 && kill -s KILL -- \"\$3\"" \
        ga-slave-limit "$((minutes * 60))" "$$" "$target" &
    timer=$!
fi
while :; do
    wait "$slave"
    status=$?
    slave_ended && break
    [ -z "$how" ] || break
done
# Contained, a slave that a stop or its limit ends gets its SIGKILL from the stop or the limit.
if [ "$contained" = yes ]; then
    until slave_ended; do
        wait "$slave"
        status=$?
    done
fi
if [ -n "$timer" ]; then kill -s KILL -- "-$timer" 2>/dev/null || kill -s KILL "$timer" 2>/dev/null; fi
# What is left: an uncontained slave still ending, or what a slave left behind when it ended by itself.
tries=0
while :; do
    slave_ended
    slave_left || break
    [ -n "$signalled" ] || { signal_slave TERM; signalled=yes; }
    [ "$tries" -lt 100 ] || signal_slave KILL
    sleep 0.1
    tries=$((tries + 1))
done
if [ -z "$how" ] && [ "$status" -gt 128 ]; then how=killed signal=$((status - 128)); fi
record_end "$status"
exit "$status"
