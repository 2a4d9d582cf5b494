# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034 # the variables set here are used by the scripts that source it
# Shared by launch_universal.sh and stop_universal.sh, which source it: their settings file, the record of
# runs, quoting for a remote shell, and the engine, GNU parallel running one OpenSSH ssh per machine.

script_directory=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
settings_file=$script_directory/launch_universal.conf
runs_directory=$script_directory/runs
program=${0##*/}

fail() { # message [exit-status]
    printf '%s: %s\n' "$program" "$1" >&2
    exit "${2:-2}"
}

# "1 slave", "2 slaves".
counted() { # number noun
    if [ "$1" -eq 1 ]; then printf '%s %s' "$1" "$2"; else printf '%s %ss' "$1" "$2"; fi
}

is_count() { # text: a decimal number of at most nine digits
    [[ $1 =~ ^[0-9]{1,9}$ ]]
}

# The settings, each with its default; launch_universal.conf beside the script sets them.
load_settings() {
    SLAVE_COMMAND='' MASTER_COMMAND='' REMOTE_DIRECTORY=$script_directory SSH_CONFIG=''
    CONNECT_TIMEOUT=10 FANOUT=64 PLAN_ONLY=no
    [ -r "$settings_file" ] ||
        fail "cannot read $settings_file: copy launch_universal.conf beside this script and set SLAVE_COMMAND in it"
    local line name value line_number=0
    while IFS= read -r line || [ -n "$line" ]; do
        line_number=$((line_number + 1))
        line=${line%$'\r'}
        line=${line#"${line%%[![:space:]]*}"}
        case $line in '' | '#'*) continue ;; esac
        [[ $line == *=* ]] || fail "$settings_file:$line_number: expected NAME=VALUE, found: $line"
        name=${line%%=*} value=${line#*=}
        if [[ ${#value} -ge 2 && ${value:0:1} == ["'\""] && ${value: -1} == "${value:0:1}" ]]; then
            value=${value:1:${#value}-2}
        fi
        case $name in
            SLAVE_COMMAND | MASTER_COMMAND | REMOTE_DIRECTORY | SSH_CONFIG | CONNECT_TIMEOUT | FANOUT | PLAN_ONLY)
                printf -v "$name" '%s' "$value" ;;
            *) fail "$settings_file:$line_number: unknown setting '$name' (known: SLAVE_COMMAND, MASTER_COMMAND, REMOTE_DIRECTORY, SSH_CONFIG, CONNECT_TIMEOUT, FANOUT, PLAN_ONLY)" ;;
        esac
    done <"$settings_file"
    [ -n "$SLAVE_COMMAND" ] ||
        fail "SLAVE_COMMAND is not set in $settings_file: set it to the command that one slave runs"
    if ! is_count "$CONNECT_TIMEOUT" || [ "$CONNECT_TIMEOUT" -lt 1 ]; then
        fail "CONNECT_TIMEOUT in $settings_file must be a whole number of seconds, at least 1, not '$CONNECT_TIMEOUT'"
    fi
    if ! is_count "$FANOUT" || [ "$FANOUT" -lt 1 ]; then
        fail "FANOUT in $settings_file must be a whole number of machines, at least 1, not '$FANOUT'"
    fi
    case $PLAN_ONLY in yes | no) ;; *) fail "PLAN_ONLY in $settings_file must be yes or no, not '$PLAN_ONLY'" ;; esac
    if [ -n "$SSH_CONFIG" ] && [ ! -r "$SSH_CONFIG" ]; then
        fail "SSH_CONFIG in $settings_file names $SSH_CONFIG, which cannot be read"
    fi
    CONNECT_TIMEOUT=$((10#$CONNECT_TIMEOUT)) FANOUT=$((10#$FANOUT))
    # A job still running after the connection time plus a minute is ended.
    job_seconds=$((CONNECT_TIMEOUT + 60))
}

# A host name or address, optionally after a user name and "@": nothing that ssh could read as an option, a
# list of hosts or a URI, and nothing that a shell treats specially.
is_machine_name() { # name
    local LC_ALL=C host=${1#*@} user=
    [[ $1 == *@* ]] && user=${1%%@*}
    if [[ $1 == *@* ]] && ! [[ $user =~ ^[A-Za-z0-9_][A-Za-z0-9._-]*$ ]]; then
        return 1
    fi
    [[ ${#host} -le 253 ]] || return 1
    [[ $host =~ ^[0-9A-Fa-f]*:[0-9A-Fa-f:.]*$ ]] && return 0 # an IPv6 address
    [[ $host =~ ^([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)*[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.?$ ]]
}

# The text as one word for a POSIX shell: between single quotes, each of its own single quotes as '\''.
sh_quote() { # text
    printf "'%s'" "${1//\'/\'\\\'\'}"
}

# The text as the user should read it in a message: quoted when it holds more than a name does, with its
# control bytes written as escapes.
shown() { # text
    local LC_ALL=C
    if [[ $1 =~ ^[A-Za-z0-9._@:-]+$ ]]; then
        printf '%s' "$1"
    elif [[ $1 =~ [[:cntrl:]] ]]; then
        printf '%q' "$1"
    else
        sh_quote "$1"
    fi
}

run_id_pattern='^[0-9]{8}-[0-9]{6}(-[0-9]{3})?$'

# Makes runs/RUN_ID/ for a new run and sets run_id and run_directory. Ids sort by start time; a second run in
# the same second gets the suffix -002, and so on.
make_run_directory() {
    if ! mkdir -p "$runs_directory" 2>/dev/null || [ ! -w "$runs_directory" ]; then
        fail "cannot write the record of runs in $runs_directory" 1
    fi
    local stamp count=1
    stamp=$(date +%Y%m%d-%H%M%S)
    run_id=$stamp
    until mkdir "$runs_directory/$run_id" 2>/dev/null; do
        count=$((count + 1))
        [ "$count" -le 999 ] || fail "more than 999 runs started in the second $stamp" 1
        run_id=$stamp-$(printf '%03d' "$count")
    done
    run_directory=$runs_directory/$run_id
}

# The start time of a process, in clock ticks since boot: with its id it names the process, since an id
# can be reused later but not with the same start time.
process_start_time() { # pid
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    read -r -a fields <<<"${stat##*) }"
    printf '%s\n' "${fields[19]}"
}

# POSIX sh, run on a machine (or here): signals every recorded process group that is still the one recorded
# (its leader has the recorded start time, or, the leader gone, members are left, which keeps its id from
# being reused), waits up to 10 s for it to end, then kills what is left. Reads "NAME GROUP START" lines from
# the variable groups; prints "ga-stopped NAME" or "ga-gone NAME" for each.
# shellcheck disable=SC2016 # expanded where it runs
stop_groups_script='
group_is_recorded() {
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || { kill -s 0 -- "-$1" 2>/dev/null; return; }
    set -- "$1" "$2" ${stat##*) }
    [ "$5" = "$1" ] && [ "${22}" = "$2" ]
}
stop_list=$(mktemp) || exit 1
printf "%s\n" "$groups" | while read -r name group start; do
    [ -n "$name" ] || continue
    if group_is_recorded "$group" "$start" && kill -s TERM -- "-$group" 2>/dev/null; then
        echo "ga-stopped $name"
        printf "%s\n" "$group" >>"$stop_list"
    else
        echo "ga-gone $name"
    fi
done
tries=0
while [ -s "$stop_list" ] && [ "$tries" -lt 100 ]; do
    left=
    for group in $(cat "$stop_list"); do
        kill -s 0 -- "-$group" 2>/dev/null && left="$left $group"
    done
    printf "%s\n" $left >"$stop_list"
    [ -n "$left" ] || break
    sleep 0.1
    tries=$((tries + 1))
done
for group in $(cat "$stop_list"); do
    kill -s KILL -- "-$group" 2>/dev/null
done
rm -f "$stop_list"
'

# What a failed ssh said, in a few words.
ssh_failure() { # ssh-status ssh-log
    local said
    said=$(tr -d '\r' <"$2" 2>/dev/null | grep -v '^Warning: Permanently added' | tail -n 1)
    case $said in
        *'Could not resolve hostname'*) echo "unknown host name" ;;
        *'Connection refused'*) echo "connection refused (no SSH server)" ;;
        *'timed out'*) echo "no answer within CONNECT_TIMEOUT ($CONNECT_TIMEOUT s)" ;;
        *'No route to host'* | *'Network is unreachable'*) echo "unreachable (no route to the machine)" ;;
        *'Permission denied'*) echo "login refused (no key accepted)" ;;
        *'Host key verification failed'*) echo "host key unknown or changed" ;;
        '') echo "ssh ended with status $1" ;;
        *) echo "ssh: $said" ;;
    esac
}

# ssh as the engine runs it, in the array ssh_command: never a prompt, a bounded wait for the connection.
set_ssh_command() {
    ssh_command=(ssh -T -o BatchMode=yes -o "ConnectTimeout=$CONNECT_TIMEOUT" -o ServerAliveInterval=5
        -o ServerAliveCountMax=3)
    if [ -n "$SSH_CONFIG" ]; then ssh_command+=(-F "$SSH_CONFIG"); fi
}

# Runs the function once for every NUL-terminated name in the file, at most FANOUT at once, with the name as
# its one argument; the function must be exported, with what it uses. A job still running after job_seconds
# is ended. parallel's own record of every job goes to the job log.
for_each_machine() { # function names-file job-log
    PARALLEL_SHELL=$BASH parallel --null --no-run-if-empty --jobs "$FANOUT" \
        --timeout "$job_seconds" --joblog "$3" --arg-file "$2" "$1" {}
}
