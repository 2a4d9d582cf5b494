# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034 # the values set here are read by the callers
# Runs here, sourced by the programs: the one reader of /proc on this computer.

# Sets process_state, process_parent and process_start (field 22 of /proc/PID/stat: clock ticks from boot to
# the process's start; with its id it names the process, since an id can be reused later but not with the
# same start time); status 1 when the process is gone. The fields after the command's name, which ends with
# ") ", are those from the state on.
process_stat() { # pid
    local stat fields
    process_state='' process_parent='' process_start=''
    { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    read -r -a fields <<<"${stat##*) }"
    process_state=${fields[0]} process_parent=${fields[1]} process_start=${fields[19]}
}

# The name of the process's command, as /proc/PID/comm gives it.
process_name() { # pid
    local name
    { IFS= read -r name <"/proc/$1/comm"; } 2>/dev/null || return 1
    printf '%s' "$name"
}
