# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2154 # process_state, process_group and uptime are set by remote/proc.sh
# POSIX sh, the wrapper of one slave, on its machine or node: the launch starts it, after remote/proc.sh, as
#   sh -c WRAPPER ga-slave DELAY MINUTES COMMAND LOGS INDEX CONTAINED [ATTEMPT]
# as the first process of a PID namespace of its own when contained, so that everything the slave starts, in
# any session or process group, ends with it. Given ATTEMPT, it first waits until the machine's record holds
# it (LOGS/slave-INDEX.record, which the launch writes once it runs): one that is never recorded ends within
# 10 s, and its slave never runs. It waits out the slave's DELAY (a stop then ends it before the slave starts),
# then runs the slave. Uncontained, the slave runs in the wrapper's process group, which the launch made its
# own, so that a stop that signals the group reaches each of its processes once (started otherwise, as a
# Slurm task, in a session of its own). SIGTERM (a stop) and the time limit send SIGTERM to every process of the
# slave, and SIGKILL 10 s later to what is left; when the slave ends by itself, what it left gets the same. It
# records the slave's start in LOGS/slave-INDEX.started (its time of change is the start) and its end in
# LOGS/slave-INDEX.end: status=, how= (exited, time-limit, stopped or killed, with signal=) and ended=
# (seconds since the epoch), under a temporary name that it then renames, so that no reader sees half of it;
# the end of an attempt whose files a retry moved to LOGS/attempt-ATTEMPT/ goes there, beside them. The time
# limit is a process group of its own, which ignores SIGTERM: it signals the wrapper when the limit is reached
# and has the slave killed 10 s later; it is ended as a group, by SIGKILL, which no helper can miss by being
# too new to have set up its handler. A contained slave that a stop ends gets its SIGKILL from the stop, which
# kills the namespace 10 s after its SIGTERM.
delay=$1 minutes=$2 command=$3 logs=$4 index=$5 contained=$6 attempt=${7:-}
how='' signal='' timer='' slave='' status='' ended='' signalled='' self_signalled=''
# How the slave's processes are found: its namespace, the wrapper's process group, or the slave's own session.
if [ "$contained" = yes ]; then
    grouping=namespace
elif process_stat "$$" && [ "$process_group" = "$$" ]; then
    grouping=group
else
    grouping=session
fi
running() { # pid: there and not ended (a process that ended is a zombie until it is waited for)
    process_stat "$1" && [ "$process_state" != Z ]
}
# The processes of the slave, in processes: contained, every other process of the namespace, which its own
# /proc lists (cheaper than kill -1, which looks at every process of the computer); in the wrapper's group,
# every other member.
slave_processes() {
    processes=
    for entry in /proc/[0-9]*; do
        pid=${entry#/proc/}
        [ "$pid" != "$$" ] || continue
        running "$pid" || continue
        [ "$grouping" = namespace ] || [ "$process_group" = "$$" ] || continue
        processes="$processes $pid"
    done
}
signal_slave() { # signal
    case $grouping:$1 in
        session:*) kill -s "$1" -- "-$slave" 2>/dev/null ;;
        # One signal to the group reaches every member at once; the wrapper, a member, knows it sent it.
        group:TERM)
            self_signalled=yes
            kill -s TERM -- "-$$" 2>/dev/null
            self_signalled='' ;;
        *)
            slave_processes
            # shellcheck disable=SC2086 # one id a word
            [ -z "$processes" ] || kill -s "$1" $processes 2>/dev/null ;;
    esac
}
# Whether the process of the slave itself has ended, its status known: the last wait reaped it, or this does.
# A wait that a trap cut short returns the trap's signal (128 + its number), and the shell may reap the slave
# before the next wait: a wait then gives the status that the shell kept; after a wait that it answered, there
# may be no such child any more (127).
slave_ended() {
    [ -z "$ended" ] || return 0
    if [ -e "/proc/$slave" ]; then
        running "$slave" && return 1
        wait "$slave"
        status=$?
    else
        wait "$slave"
        waited=$?
        [ "$waited" -eq 127 ] || status=$waited
    fi
    ended=yes
}
# A stop or the time limit: SIGTERM to every process of the slave, at once, whatever the wrapper is doing.
# shellcheck disable=SC2317 # run by the traps below
end_slave() { # how
    [ -n "$how" ] || how=$1
    [ -z "$signalled" ] || return 0
    signalled=yes
    signal_slave TERM
}
# A SIGTERM: a stop's, or, in the wrapper's own group, the one that it sent itself. A stop that signals the
# group has reached the slave already, and kills the group 10 s later, this wrapper with it: the time limit,
# which is not in the group, goes now.
# shellcheck disable=SC2317 # run by the trap below
stop_received() {
    [ -z "$self_signalled" ] || return 0
    if [ "$grouping" = group ]; then
        [ -n "$how" ] || how=stopped
        signalled=yes
        [ -z "$timer" ] || kill -s KILL -- "-$timer" 2>/dev/null
    else
        end_slave stopped
    fi
}
slave_left() {
    if [ "$grouping" = session ]; then
        kill -s 0 -- "-$slave" 2>/dev/null
    else
        slave_processes
        [ -n "$processes" ]
    fi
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
# Whether LOGS/slave-INDEX.record holds this attempt: a whole line, with its number.
recorded() {
    { read -r _ _ _ recorded_attempt _ <"$logs/slave-$index.record"; } 2>/dev/null && [ "$recorded_attempt" = "$attempt" ]
}
record_end() { # status
    directory=$logs
    [ -z "$attempt" ] || recorded || directory=$logs/attempt-$attempt
    now_seconds
    partial=$directory/.slave-$index.end.$$
    { printf "status=%s\nhow=%s\n%sended=%s\n" "$1" "${how:-exited}" "${signal:+signal=$signal
}" "$now" >"$partial" && mv -f "$partial" "$directory/slave-$index.end"; } || rm -f "$partial"
}
trap "how=stopped" TERM
if [ -n "$attempt" ]; then
    tries=0
    until recorded; do
        [ "$tries" -lt 200 ] && [ -z "$how" ] || exit 0
        sleep 0.05
        tries=$((tries + 1))
    done
fi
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
trap "stop_received" TERM
trap "end_slave time-limit" USR1
trap "signal_slave KILL" USR2
: >"$logs/slave-$index.started"
if [ "$grouping" = session ]; then
    setsid sh -c "$command" ga-slave &
else
    # The slave's shell is a subshell of this one, which costs a fork and no program, and gets the command as
    # sh -c would: no positional parameters, none of the variables or functions here, the default traps.
    (
        set -- "$command"
        unset -v delay minutes command logs index contained attempt how signal timer slave status ended signalled \
            self_signalled grouping waiter tries target processes pid entry boot now directory uptime uptime_line \
            uptime_rest process_line process_command process_state process_parent process_group process_start \
            recorded_attempt waited
        unset -f running slave_processes signal_slave slave_ended end_slave stop_received slave_left now_seconds \
            recorded record_end process_stat recorded_kind read_boot_id read_uptime
        eval "set --
$1"
    ) &
fi
slave=$!
if [ "$minutes" -gt 0 ]; then
    # SIGKILL 10 s after the limit's SIGTERM: in the namespace to every process but its first (this wrapper), to
    # the slave's session; in the wrapper's group the wrapper sends it (USR2), as it must outlive it.
    case $grouping in namespace) target=-1 ;; session) target=-$slave ;; group) target='' ;; esac
    setsid sh -c "trap \"\" TERM; sleep \"\$1\" && kill -s USR1 \"\$2\" && sleep 10 &&
        if [ -n \"\$3\" ]; then kill -s KILL -- \"\$3\"; else kill -s USR2 \"\$2\"; fi" \
        ga-slave-limit "$((minutes * 60))" "$$" "$target" &
    timer=$!
fi
# The slave's own process: a trap (a stop, the limit) interrupts the wait, which goes on until it has ended. Its
# status comes from the wait, which keeps it also when the shell has reaped the process already.
while :; do
    wait "$slave"
    status=$?
    slave_ended && break
done
if [ -n "$timer" ]; then kill -s KILL -- "-$timer" 2>/dev/null || kill -s KILL "$timer" 2>/dev/null; fi
# What is left: what a slave left behind when it ended, or what a stop or the limit has not ended yet.
tries=0
while slave_left; do
    [ -n "$signalled" ] || { signalled=yes; signal_slave TERM; }
    [ "$tries" -lt 100 ] || signal_slave KILL
    sleep 0.1
    tries=$((tries + 1))
done
if [ -z "$how" ] && [ "$status" -gt 128 ]; then how=killed signal=$((status - 128)); fi
record_end "$status"
exit "$status"
