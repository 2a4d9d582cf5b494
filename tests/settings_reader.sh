#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The launch scripts' reader of launch_universal.conf, on a table of settings files: what it takes from each
# (the values that the launch uses), or the one message, quoted once, and exit status 2 with which it refuses
# it. Runs the reader of the launch directory given, as launch_universal.sh does.
# usage: settings_reader.sh LAUNCH_DIRECTORY
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$1/lib" "$1/remote" "$work/"
conf=$work/launch_universal.conf
failures=0

# Reads the settings file given and compares what came out, and the exit status, with those expected.
check() { # case settings expected-status expected-output
    local output status
    printf '%s' "$2" >"$conf"
    output=$(cd "$work" && bash -c '. lib/modules.sh; load_settings
        printf "SLAVE_COMMAND=[%s] ENGINE=%s FANOUT=%s CONNECT_TIMEOUT=%s MONITOR=%s PLAN_ONLY=%s\n" "$SLAVE_COMMAND" \
            "$ENGINE" "$FANOUT" "$CONNECT_TIMEOUT" "$MONITOR" "$PLAN_ONLY"' launch_universal.sh 2>&1)
    status=$?
    if [ "$status" -ne "$3" ] || [ "$output" != "$4" ]; then
        printf 'FAIL: %s\n  expected (%s): %s\n  got      (%s): %s\n' "$1" "$3" "$4" "$status" "$output"
        failures=$((failures + 1))
    else
        printf 'ok: %s\n' "$1"
    fi
}
taken() { # slave-command [fanout connect-timeout monitor plan-only]
    printf 'SLAVE_COMMAND=[%s] ENGINE=ssh FANOUT=%s CONNECT_TIMEOUT=%s MONITOR=%s PLAN_ONLY=%s' "$1" "${2:-64}" \
        "${3:-10}" "${4:-yes}" "${5:-no}"
}
refused() { # message
    printf 'launch_universal.sh: %s' "$1"
}
long=$(printf '%65537s' x)

check "a command, the rest at its default" $'SLAVE_COMMAND=./ga-slave --seed 1\n' 0 "$(taken './ga-slave --seed 1')"
check "comments, blank lines, leading blanks, no last line feed" \
    $'# the slave\n\n   SLAVE_COMMAND=./slave\n  # FANOUT=3\nFANOUT=8' 0 "$(taken ./slave 8)"
check "a line that ends with CR LF" $'SLAVE_COMMAND=./slave\r\nCONNECT_TIMEOUT=4\r\n' 0 "$(taken ./slave 64 4)"
check "one quoted word loses its quotes" $'SLAVE_COMMAND=\'./slave one\'\nMONITOR="no"\n' 0 "$(taken './slave one' 64 10 no)"
check "more than one quoted word is a command as written" $'SLAVE_COMMAND=\'./slave\' \'one\'\n' 0 \
    "$(taken "'./slave' 'one'")"
check "a blank at the end of a command is kept" $'SLAVE_COMMAND=./slave \nPLAN_ONLY=yes\n' 0 \
    "$(taken './slave ' 64 10 yes yes)"
check "a count with leading zeros" $'SLAVE_COMMAND=x\nFANOUT=008\n' 0 "$(taken x 8)"
check "a setting given twice" $'SLAVE_COMMAND=a\nFANOUT=4\nSLAVE_COMMAND=b\n' 2 \
    "$(refused "$conf:3: SLAVE_COMMAND is set twice, on lines 1 and 3: keep one")"
check "an unknown setting" $'SLAVE_COMMAND=x\nSLAVES=4\n' 2 \
    "$(refused "$conf:2: unknown setting 'SLAVES' (known: SLAVE_COMMAND MASTER_COMMAND REMOTE_DIRECTORY ENGINE SSH_CONFIG \
CONNECT_TIMEOUT FANOUT MACHINE_TIMEOUT SLURM_PARTITION SLURM_ACCOUNT SLURM_QOS SLURM_RESERVATION SLURM_OPTIONS \
SLURM_START_TIMEOUT PLAN_ONLY MONITOR MONITOR_COMMAND MACHINES_FILE)")"
check "a line without =" $'SLAVE_COMMAND=x\nMONITOR no\n' 2 "$(refused "$conf:2: expected NAME=VALUE, found: 'MONITOR no'")"
check "no slave command" $'FANOUT=4\n' 2 \
    "$(refused "SLAVE_COMMAND is not set in $conf: set it to the command that one slave runs")"
check "a yes or no with a blank at its end" $'SLAVE_COMMAND=x\nMONITOR=no \n' 2 \
    "$(refused "MONITOR in $conf must be yes or no, not 'no ' (it ends with a blank, which is part of the value)")"
check "a count with a blank at its end" $'SLAVE_COMMAND=x\nCONNECT_TIMEOUT=4\t\n' 2 \
    "$(refused "CONNECT_TIMEOUT in $conf must be a whole number, at least 1, not \$'4\\t' (it ends with a blank, which is \
part of the value)")"
check "a count of 0" $'SLAVE_COMMAND=x\nFANOUT=0\n' 2 \
    "$(refused "FANOUT in $conf must be a whole number, at least 1, not '0'")"
check "a count that is no number" $'SLAVE_COMMAND=x\nMACHINE_TIMEOUT=2m\n' 2 \
    "$(refused "MACHINE_TIMEOUT in $conf must be a whole number, at least 1, not '2m'")"
check "an engine that does not exist" $'SLAVE_COMMAND=x\nENGINE=pbs\n' 2 \
    "$(refused "ENGINE in $conf must be ssh or slurm, not 'pbs'")"
check "a control byte in a value, quoted once" $'SLAVE_COMMAND=x\nPLAN_ONLY=\x1byes\n' 2 \
    "$(refused "PLAN_ONLY in $conf must be yes or no, not \$'\\Eyes'")"
check "a value longer than 64 KiB" "SLAVE_COMMAND=$long" 2 "$(refused "$conf:1: SLAVE_COMMAND is longer than 64 KiB (65537 bytes)")"
check "an ssh_config that cannot be read" $'SLAVE_COMMAND=x\nSSH_CONFIG=/nonexistent/ssh_config\n' 2 \
    "$(refused "SSH_CONFIG in $conf names /nonexistent/ssh_config, which cannot be read")"

[ "$failures" -eq 0 ] && echo "settings_reader: all passed"
exit "$((failures > 0))"
