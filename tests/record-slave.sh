#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# A slave (or master) for the launch tests: records where it runs and what it was given, then runs until it
# is stopped.
#   record-slave.sh RECORD_DIRECTORY
# writes RECORD_DIRECTORY/RUN_ID.MACHINE.INDEX (RUN_ID.master.0 for the master), fields each ended by a NUL:
# host=, every GA_* value that is set, uid=, pid=, group=, session=, stdin= (what standard input is) and start=
# (seconds since the epoch); on SIGTERM it adds end= and ends.
set -u
record=$1/$GA_RUN_ID.${GA_MACHINE:-master}.${GA_SLAVE_INDEX:-0}
stat=$(cat "/proc/$$/stat")
# shellcheck disable=SC2086 # the fields of the process's status line
set -- ${stat##*) }
{
    printf 'host=%s\0' "$(uname -n)"
    value=
    for name in GA_MASTER_HOST GA_MACHINE GA_MACHINES GA_SLAVE_INDEX GA_SLAVES GA_DELAY GA_SLAVE_MINUTES GA_RUN_ID; do
        eval "[ -n \"\${$name+set}\" ] && value=\${$name}" || continue
        printf '%s=%s\0' "$name" "$value"
    done
    printf 'uid=%s\0pid=%s\0group=%s\0session=%s\0' "$(id -u)" "$$" "$3" "$4"
    printf 'stdin=%s\0' "$(readlink "/proc/$$/fd/0")"
    printf 'start=%s\0' "$(date +%s.%N)"
} >"$record.partial" && mv "$record.partial" "$record"
trap 'printf "end=%s\0" "$(date +%s.%N)" >>"$record"; exit 0' TERM
while :; do
    sleep 1 &
    wait $!
done
