# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034,SC2154 # shares its variables with the other modules
# Runs here, sourced by the programs (lib/modules.sh) and by the ssh engine's job (lib/job.sh): what goes to
# the machines (the scripts of remote/, after a prelude of quoted values) and the one reader of each kind of
# line that comes back from them:
#   the launch report:  ga-reached TIME, ga-contained yes|no, ga-recorded and ga-slave INDEX ID START ATTEMPT
#                       BOOT (the earlier form: ga-slave INDEX ID START), ga-ended INDEX HOW STATUS LINE,
#                       ga-result WORD [INDEX] (remote/launch.sh; under Slurm, the batch script and its tasks,
#                       in LOGS/answer)
#   the state answer:   ga-slave INDEX ID START ATTEMPT BOOT, ga-state INDEX STATE STATUS SECONDS [DETAIL],
#                       then ga-done (remote/state.sh)
#   the stop answer:    ga-cancelled, ga-stopped INDEX, ga-gone INDEX [restarted], ga-left COUNT, ga-slave
#                       INDEX ID START ATTEMPT BOOT, then ga-done (remote/stop.sh)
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

# Whether the words are a start of a slave as the machines record it: "INDEX ID START ATTEMPT BOOT", or the
# earlier form "INDEX ID START".
is_slave_entry() { # text
    [[ $1 =~ ^[0-9]+\ [0-9]+\ [0-9]+(\ [1-9][0-9]*\ [-0-9a-f]+)?$ ]]
}

# Reads a line of the descriptor into the variable named: waits at most WAIT seconds for it to begin, and then
# at most REST seconds for its end. Status 0 with the line; above 128 when none began; 1 at the end of the input
# (the variable holds what came of an unended last line); 2 when a line began and did not end within REST.
# Only the wait for a line's first character has a short time-out: bash's read can take a line's newline and
# still report its time-out, and a line read so would run on into the next.
read_line_within() { # variable descriptor wait rest
    local first='' rest='' status
    IFS= read -r -N 1 -t "$3" -u "$2" first
    status=$?
    if [ -z "$first" ]; then
        printf -v "$1" '%s' ''
        [ "$status" -gt 128 ] && return "$status"
        return 1
    fi
    if [ "$first" = $'\n' ]; then
        printf -v "$1" '%s' ''
        return 0
    fi
    IFS= read -r -t "$4" -u "$2" rest
    status=$?
    printf -v "$1" '%s' "$first$rest"
    [ "$status" -le 128 ] || return 2
    return "$status"
}

# One line of a machine's launch report, recorded in its directory of the record as it arrives: reached and
# contained (small files), every slave it starts as a line of slaves, counted in slaves_reported, and every
# slave that its record held already (a retry) added to slaves unless it is there, counted in slaves_known;
# the verdict's word goes to launch_result (its index to launch_result_index), whether it is contained to
# launch_contained, the first slave that ended at once to ended_first and how many did to ended_count. Status
# 1, with the system's words in record_said, when the record here cannot be written.
read_launch_line() { # directory line
    local entry
    case $2 in
        'ga-slave '*)
            entry=${2#ga-slave }
            is_slave_entry "$entry" || return 0
            try_record_line "$1/slaves" "$entry" || return 1
            slaves_reported=$((slaves_reported + 1)) ;;
        'ga-recorded '*)
            entry=${2#ga-recorded }
            is_slave_entry "$entry" || return 0
            known_entries+=("$entry")
            slaves_known=$((slaves_known + 1)) ;;
        'ga-ended '*)
            [ "$ended_count" -gt 0 ] || ended_first=${2#ga-ended }
            ended_count=$((ended_count + 1)) ;;
        'ga-reached '*) try_record_small_file "$1/reached" '%s\n' "${2#ga-reached }" || return 1 ;;
        'ga-contained '*)
            launch_contained=${2#ga-contained }
            try_record_small_file "$1/contained" '%s\n' "$launch_contained" || return 1 ;;
        'ga-result '*)
            launch_result=${2#ga-result }
            launch_result_index=''
            if [[ $launch_result == *' '* ]]; then
                launch_result_index=${launch_result#* } launch_result=${launch_result%% *}
            fi ;;
    esac
}

# What a verdict word of the launch report means, in reason (with the slaves_reported before it, and the
# first slave that ended at once); status 1 for a word that it does not know.
launch_result_reason() { # word
    local index how status line more=''
    case $1 in
        started) reason=started ;;
        no-directory) reason="no directory $REMOTE_DIRECTORY there (REMOTE_DIRECTORY)" ;;
        no-log-directory) reason="cannot write the slaves' logs in $REMOTE_DIRECTORY/runs there" ;;
        no-record)
            reason="cannot write the record of slave ${launch_result_index:-?} in $REMOTE_DIRECTORY/runs there, so it \
was not started" ;;
        no-setsid) reason="setsid (util-linux) is missing there" ;;
        cancelled) reason="a stop ended the launch there after $(counted "$slaves_reported" slave)" ;;
        ended-at-once)
            read -r index how status line <<<"$ended_first"
            [ "$ended_count" -le 1 ] || more=" (and $((ended_count - 1)) more)"
            [ "$how" != killed ] || status="signal $status"
            reason="slave $index ended at once ($status)${line:+: $line}$more" ;;
        *) return 1 ;;
    esac
}

# A machine's answer to the state query: its "ga-state" lines into the array state_rows, as "INDEX STATE
# STATUS SECONDS DETAIL" fields separated by the unit separator (byte 0x1f), an empty field for "-" (DETAIL,
# the rest of the line, may be left out); its "ga-slave" lines, the latest start of each slave as the machine
# records it, into state_records; state_done is yes when "ga-done" ended it (the machine answered all), else
# empty.
read_state_answer() { # file
    local word index state status seconds detail
    state_rows=() state_records=() state_done=''
    while read -r word index state status seconds detail; do
        case $word in
            ga-state)
                [ "$status" != - ] || status=''
                [ "$seconds" != - ] || seconds=''
                state_rows+=("$index"$'\x1f'"$state"$'\x1f'"$status"$'\x1f'"$seconds"$'\x1f'"$detail") ;;
            ga-slave)
                is_slave_entry "$index $state $status $seconds $detail" &&
                    state_records+=("$index $state $status $seconds $detail") ;;
            ga-done) state_done=yes ;;
        esac
    done <"$1"
} 2>/dev/null

# A machine's answer to a stop: stop_stopped and stop_gone count the slaves it stopped and those that had
# ended before, stop_restarted those recorded before the machine restarted (never signalled), stop_left the
# processes of uncontained slaves left there, stop_cancelled is yes when it ended a launch shell still
# starting slaves there, stop_records the latest start of each slave as the machine records it, and stop_done
# is yes when "ga-done" ended the answer (the stop there was done), else empty.
read_stop_answer() { # file
    local answer
    stop_stopped=0 stop_gone=0 stop_restarted=0 stop_left=0 stop_cancelled='' stop_done='' stop_records=()
    while IFS= read -r answer; do
        case $answer in
            'ga-stopped '*) stop_stopped=$((stop_stopped + 1)) ;;
            'ga-gone '*' restarted') stop_restarted=$((stop_restarted + 1)) ;;
            'ga-gone '*) stop_gone=$((stop_gone + 1)) ;;
            'ga-left '*) [[ ${answer#ga-left } =~ ^[0-9]+$ ]] && stop_left=${answer#ga-left } ;;
            'ga-slave '*) ! is_slave_entry "${answer#ga-slave }" || stop_records+=("${answer#ga-slave }") ;;
            ga-cancelled) stop_cancelled=yes ;;
            ga-done) stop_done=yes ;;
        esac
    done <"$1"
} 2>/dev/null

# The line of a machine that a stop reached, from its answer, with how many tries it took when more than one;
# status 1 when the stop there was not done, or left processes there. No subshell for the usual line, as a
# stop prints one for every machine.
print_stop_answer() { # machine answer-file [tries-note]
    local notes='' slaves=slaves
    read_stop_answer "$2"
    if [ -z "$stop_done" ]; then
        printf '%s: not reached: its shell ended before the stop was done%s\n' "$1" "${3:-}"
        return 1
    fi
    [ -z "$stop_cancelled" ] || notes+=", after ending the launch that was still starting slaves there"
    [ "$stop_restarted" -eq 0 ] ||
        notes+="; $(counted "$stop_restarted" slave) recorded before the machine restarted, none signalled"
    [ "$stop_left" -eq 0 ] || notes+="; uncontained: $(counted "$stop_left" process) left"
    notes+=${3:-}
    if [ "$stop_stopped" -gt 0 ]; then
        [ "$stop_stopped" -ne 1 ] || slaves=slave
        printf '%s: stopped %s %s%s\n' "$1" "$stop_stopped" "$slaves" "$notes"
    else
        [ "$stop_gone" -ne 1 ] || slaves=slave
        printf '%s: nothing left to stop (%s %s ended before)%s\n' "$1" "$stop_gone" "$slaves" "$notes"
    fi
    [ "$stop_left" -eq 0 ]
}
