# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2034 # the values set here are read by the scripts that follow it
# POSIX sh, sent in front of every script of remote/ that reads /proc, and run with it: on a machine or node,
# and here under Slurm and for the master. The one reader of /proc there. Defines functions only.

# Sets process_command (the name of its command, as /proc/PID/comm gives it), process_state, process_parent,
# process_group and process_start (field 22: clock ticks from boot to the process's start; with its id it names
# the process, since an id can be reused later but not with the same start time); status 1 when the process is
# gone. The name is between the first "(" and the last ")"; the fields after it are those from the state on.
process_stat() { # pid
    { read -r process_line <"/proc/$1/stat"; } 2>/dev/null || return 1
    process_command=${process_line#*\(}
    process_command=${process_command%\)*}
    # shellcheck disable=SC2086 # split into the fields
    set -- ${process_line##*) }
    process_state=$1 process_parent=$2 process_group=$3 process_start=${20}
}

# Whether a recorded "ID START" is still the process that was recorded, and one of the run's: the id has the
# recorded start, its command is a slave's wrapper (sh) or the unshare that holds a contained slave's
# namespace, and its output goes to the log given (LOG, or EARLIER-LOG: the slave's, which a retry may have
# moved to its attempt's directory). An uncontained wrapper that has ended while its process group lives on
# counts too: the members keep the group's id from being reused. Sets kind to "group" when the id leads a
# process group (or led it), or to "holder" for a contained slave's unshare, which leads none.
recorded_kind() { # id start log [earlier-log]
    if process_stat "$1"; then
        [ "$process_start" = "$2" ] || return 1
        case $process_command in sh | unshare) ;; *) return 1 ;; esac
        # shellcheck disable=SC3013 # -ef: POSIX since 2024, and in the sh of every Linux (dash, bash, busybox)
        [ "/proc/$1/fd/1" -ef "$3" ] || { [ -n "${4:-}" ] && [ "/proc/$1/fd/1" -ef "$4" ]; } || return 1
        if [ "$process_group" = "$1" ]; then kind=group; else kind=holder; fi
        return 0
    fi
    kind=group
    kill -s 0 -- "-$1" 2>/dev/null
}

# Sets boot_id to the machine's boot id, which changes at every start of the machine, or to "-" when it cannot
# be read.
read_boot_id() {
    { read -r boot_id </proc/sys/kernel/random/boot_id; } 2>/dev/null || boot_id=-
    case $boot_id in '' | *[!0-9a-f-]*) boot_id=- ;; esac
}

# Sets uptime to the time since the machine's boot, in centiseconds, from /proc/uptime; status 1, and uptime
# empty, when it cannot be read.
read_uptime() {
    uptime=''
    { read -r uptime_line uptime_rest </proc/uptime; } 2>/dev/null || return 1
    case $uptime_line in [1-9]*.[0-9][0-9]) ;; *) return 1 ;; esac
    case ${uptime_line%.*}${uptime_line#*.} in *[!0-9]*) return 1 ;; esac
    uptime=${uptime_line%.*}${uptime_line#*.}
}
