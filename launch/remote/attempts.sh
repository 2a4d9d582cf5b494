# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2034,SC2154 # logs is set by the script that follows it
# POSIX sh, sent in front of the machine's launch script and run with it; the Slurm engine sources it here,
# where the nodes' shared REMOTE_DIRECTORY is seen. With logs naming the machine's LOGS: how a slave ended, for
# a retry of the failed slaves, and the keeping of a slave's earlier attempt. Defines functions only.

# Reads the end record of slave INDEX (LOGS/slave-INDEX.end, or the one in the directory given) into end_status,
# end_how and end_signal; status 1 when there is none.
read_end() { # index [directory]
    end_status='' end_how='' end_signal=''
    [ -e "${2:-$logs}/slave-$1.end" ] || return 1
    while IFS='=' read -r end_key end_value; do
        case $end_key in status) end_status=$end_value ;; how) end_how=$end_value ;; signal) end_signal=$end_value ;; esac
    done <"${2:-$logs}/slave-$1.end"
}

# Whether slave INDEX ended by a failure: a status other than 0, or a signal.
failed() { # index
    read_end "$1" || return 1
    [ "$end_how" = killed ] || { [ "$end_how" = exited ] && [ "$end_status" != 0 ]; }
}

# Keeps the files of attempt K of slave INDEX in LOGS/attempt-K/, for a later attempt that takes their names.
keep_attempt() { # index attempt
    mkdir -p "$logs/attempt-$2" && mv -f "$logs/slave-$1".* "$logs/attempt-$2/"
} 2>/dev/null

# Keeps the files of slave INDEX in LOGS/attempt-K/ when RECORD ("INDEX ..." lines, one for every start)
# holds K earlier starts of it, in earlier; a record that is empty is not read, and nothing forks.
keep_earlier_attempt() { # index record
    earlier=0
    [ -s "$2" ] || return 0
    while read -r attempt_index attempt_rest; do
        [ "$attempt_index" != "$1" ] || earlier=$((earlier + 1))
    done <"$2"
    [ "$earlier" -eq 0 ] || keep_attempt "$1" "$earlier"
} 2>/dev/null
