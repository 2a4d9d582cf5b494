# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2034,SC2154 # uptime is set by remote/proc.sh; reached and boot are read later
# POSIX sh, sent in front of the machine's launch script and of a Slurm node's batch script (after
# remote/proc.sh), and run with it on the machine or node. Defines functions only.

# Sets reached to the time now (seconds since the epoch, with nanoseconds) and boot to the machine's boot time
# in centiseconds since the epoch (the time now less the uptime), or to nothing when either cannot be read.
# The launch records boot in LOGS/clock, from which the slaves' wrappers tell the time.
read_clock() {
    reached=$(date +%s.%N)
    fraction=${reached#*.}
    fraction=${fraction%"${fraction#??}"}
    boot=''
    case $reached in [1-9]*.[0-9][0-9]*) ;; *) return 0 ;; esac
    case ${reached%%.*}$fraction in *[!0-9]*) return 0 ;; esac
    ! read_uptime || boot=$((${reached%%.*}$fraction - uptime))
}
