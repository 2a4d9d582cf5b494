# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034,SC2154 # shares its variables with the other modules
# Runs here, sourced by the programs (lib/modules.sh) and by the ssh engine's job (lib/job.sh): what goes to
# the machines (the scripts of remote/, after a prelude of quoted values) and the one reader of each kind of
# line that comes back from them:
#   the launch report:  ga-reached TIME, ga-contained yes|no, ga-slave INDEX ID START, ga-result WORD
#                       (remote/launch.sh; under Slurm, the batch script and its tasks, in LOGS/answer)
#   the state answer:   ga-state INDEX STATE STATUS SECONDS, then ga-done (remote/state.sh)
#   the stop answer:    ga-cancelled, ga-stopped INDEX, ga-gone INDEX, then ga-done (remote/stop.sh)
# A line that is none of these is not the machine's report (a login shell's greeting, say) and is left alone.

# The text of a script for the machines' sh, into the variable named: a prelude that sets every variable of
# the NAME=VALUE words given, each value quoted for sh, then the files named of remote/ (NAME.sh), in order.
remote_script_into() { # variable [NAME=VALUE...] -- file...
    local -n remote_text=$1
    local quoted_value part text
    remote_text=''
    shift
    while [ "$1" != -- ]; do
        sh_quote_into quoted_value "${1#*=}"
        remote_text+="${1%%=*}=$quoted_value"$'\n'
        shift
    done
    shift
    for part in "$@"; do
        part=$remote_directory/$part.sh
        text=''
        IFS= read -r -d '' text 2>/dev/null <"$part"
        [ -n "$text" ] || fail "cannot read $part: the launch scripts are not complete" 1
        remote_text+=$text
    done
}

# One line of a machine's launch report, recorded in its directory of the record as it arrives: reached and
# contained (whole files), every slave as a line of slaves, counted in slaves_reported; the verdict's word
# goes to launch_result, whether it is contained to launch_contained.
read_launch_line() { # directory line
    case $2 in
        'ga-slave '*)
            if [[ $2 =~ ^ga-slave\ [0-9]+\ [0-9]+\ [0-9]+$ ]]; then
                record_line "$1/slaves" "${2#ga-slave }"
                slaves_reported=$((slaves_reported + 1))
            fi ;;
        'ga-reached '*) record_file "$1/reached" '%s\n' "${2#ga-reached }" ;;
        'ga-contained '*)
            launch_contained=${2#ga-contained }
            record_file "$1/contained" '%s\n' "$launch_contained" ;;
        'ga-result '*) launch_result=${2#ga-result } ;;
    esac
}

# What a verdict word of the launch report means, in reason (with the slaves_reported before it); status 1
# for a word that it does not know.
launch_result_reason() { # word
    case $1 in
        started) reason=started ;;
        no-directory) reason="no directory $REMOTE_DIRECTORY there (REMOTE_DIRECTORY)" ;;
        no-log-directory) reason="cannot write the slaves' logs in $REMOTE_DIRECTORY/runs there" ;;
        no-setsid) reason="setsid (util-linux) is missing there" ;;
        cancelled) reason="a stop ended the launch there after $(counted "$slaves_reported" slave)" ;;
        *) return 1 ;;
    esac
}

# A machine's answer to the state query: its "ga-state" lines into the array state_rows, as "INDEX STATE
# STATUS SECONDS DETAIL" fields separated by the unit separator (byte 0x1f), an empty field for "-" (DETAIL,
# the rest of the line, may be left out); state_done is yes when "ga-done" ended it (the machine answered
# all), else empty.
read_state_answer() { # file
    local word index state status seconds detail
    state_rows=() state_done=''
    while read -r word index state status seconds detail; do
        case $word in
            ga-state)
                [ "$status" != - ] || status=''
                [ "$seconds" != - ] || seconds=''
                state_rows+=("$index"$'\x1f'"$state"$'\x1f'"$status"$'\x1f'"$seconds"$'\x1f'"$detail") ;;
            ga-done) state_done=yes ;;
        esac
    done <"$1"
} 2>/dev/null

# A machine's answer to a stop: stop_stopped and stop_gone count the slaves it stopped and those that had
# ended before, stop_cancelled is yes when it ended a launch shell still starting slaves there, stop_done is
# yes when "ga-done" ended the answer (the stop there was done), else empty.
read_stop_answer() { # file
    local answer
    stop_stopped=0 stop_gone=0 stop_cancelled='' stop_done=''
    while IFS= read -r answer; do
        case $answer in
            'ga-stopped '*) stop_stopped=$((stop_stopped + 1)) ;;
            'ga-gone '*) stop_gone=$((stop_gone + 1)) ;;
            ga-cancelled) stop_cancelled=yes ;;
            ga-done) stop_done=yes ;;
        esac
    done <"$1"
} 2>/dev/null

# The line of a machine that a stop reached, from its answer; no subshell, as a stop prints one for every
# machine.
print_stop_answer() { # machine answer-file
    local cancelled='' slaves=slaves
    read_stop_answer "$2"
    if [ -z "$stop_done" ]; then
        printf '%s: not reached: its shell ended before the stop was done\n' "$1"
        return 1
    fi
    [ -z "$stop_cancelled" ] || cancelled=", after ending the launch that was still starting slaves there"
    if [ "$stop_stopped" -gt 0 ]; then
        [ "$stop_stopped" -ne 1 ] || slaves=slave
        printf '%s: stopped %s %s%s\n' "$1" "$stop_stopped" "$slaves" "$cancelled"
    else
        [ "$stop_gone" -ne 1 ] || slaves=slave
        printf '%s: nothing left to stop (%s %s ended before)%s\n' "$1" "$stop_gone" "$slaves" "$cancelled"
    fi
}
