# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034,SC2154 # shares its variables with the other modules
# Runs here, sourced by the programs (lib/modules.sh): the settings, read from launch_universal.conf at a
# launch and from the run's record afterwards, checked, and the engine that they choose, loaded.

settings_file=$script_directory/launch_universal.conf
# Linux takes at most 128 KiB as one argument; a setting must fit one with room to spare.
max_setting_bytes=65536

known_settings=(SLAVE_COMMAND MASTER_COMMAND REMOTE_DIRECTORY ENGINE SSH_CONFIG CONNECT_TIMEOUT FANOUT
    MACHINE_TIMEOUT SLURM_PARTITION SLURM_ACCOUNT SLURM_QOS SLURM_RESERVATION SLURM_OPTIONS SLURM_START_TIMEOUT
    PLAN_ONLY MONITOR MONITOR_COMMAND MACHINES_FILE)

is_count() { # text: a decimal number of at most nine digits
    [[ $1 =~ ^[0-9]{1,9}$ ]]
}

# A setting's value as a message shows it: quoted once, and said to end with a blank when it does, for a value
# runs to the end of its line as written.
setting_shown() { # value
    quoted "$1"
    [[ $1 != *[[:space:]] ]] || printf ' (it ends with a blank, which is part of the value)'
}

# A setting's value as written, less one pair of quotes when the whole value is one quoted word: 'a b' or
# "a b", with no quote of its kind inside. Anything else is a shell command or text taken as it stands.
setting_value() { # value
    local value=$1 quote=${1:0:1}
    if [[ ${#value} -ge 2 && ($quote == "'" || $quote == '"') && ${value: -1} == "$quote" ]]; then
        local inner=${value:1:${#value}-2}
        if [[ $inner != *"$quote"* ]]; then
            printf '%s' "$inner"
            return
        fi
    fi
    printf '%s' "$value"
}

# Every setting at its default, for whichever engine.
default_settings() {
    SLAVE_COMMAND='' MASTER_COMMAND='' REMOTE_DIRECTORY=$script_directory ENGINE=ssh SSH_CONFIG=''
    CONNECT_TIMEOUT=10 FANOUT=64 MACHINE_TIMEOUT=120 PLAN_ONLY=no MONITOR=yes MONITOR_COMMAND=''
    SLURM_PARTITION='' SLURM_ACCOUNT='' SLURM_QOS='' SLURM_RESERVATION='' SLURM_OPTIONS='' SLURM_START_TIMEOUT=30
    CONTROL_DIRECTORY='' MACHINES_FILE=''
}

# The machine list that the machines of a launch were ticked from, as an absolute path: the launcher's own,
# machines.txt in its working directory, which it passes in GA_LAUNCHER_DIRECTORY; from a terminal,
# MACHINES_FILE (relative to this directory). Nothing, and status 1, when neither names a file that is there.
machine_list_file() {
    local file=$MACHINES_FILE
    [ -z "${GA_LAUNCHER_DIRECTORY:-}" ] || file=$GA_LAUNCHER_DIRECTORY/machines.txt
    [ -n "$file" ] || return 1
    [[ $file == /* ]] || file=$script_directory/$file
    [ -f "$file" ] || return 1
    printf '%s/%s' "$(cd "${file%/*}/" && pwd -P)" "${file##*/}"
}

# Reads launch_universal.conf beside the script into the settings, each with its default; the names given
# go to settings_given. One NAME=VALUE a line; a name given twice, an unknown name or a value over 64 KiB is
# refused with exit status 2.
read_settings() {
    default_settings
    settings_given=()
    [ -r "$settings_file" ] ||
        fail "cannot read $settings_file: copy launch_universal.conf beside this script and set SLAVE_COMMAND in it"
    local line name value line_number=0
    local -A given_on=()
    while IFS= read -r line || [ -n "$line" ]; do
        line_number=$((line_number + 1))
        line=${line%$'\r'}
        line=${line#"${line%%[![:space:]]*}"}
        case $line in '' | '#'*) continue ;; esac
        [[ $line == *=* ]] || fail "$settings_file:$line_number: expected NAME=VALUE, found: $(shown "$line")"
        name=${line%%=*} value=$(setting_value "${line#*=}")
        if [[ " ${known_settings[*]} " != *" $name "* ]]; then
            fail "$settings_file:$line_number: unknown setting $(quoted "$name") (known: ${known_settings[*]})"
        fi
        [ -z "${given_on[$name]:-}" ] ||
            fail "$settings_file:$line_number: $name is set twice, on lines ${given_on[$name]} and $line_number: keep one"
        given_on[$name]=$line_number
        settings_given+=("$name")
        [ "${#value}" -le "$max_setting_bytes" ] ||
            fail "$settings_file:$line_number: $name is longer than 64 KiB (${#value} bytes)"
        printf -v "$name" '%s' "$value"
    done <"$settings_file"
}

# The settings that a launch needs, checked, and the engine that they choose, loaded.
load_settings() {
    read_settings
    [ -n "$SLAVE_COMMAND" ] ||
        fail "SLAVE_COMMAND is not set in $settings_file: set it to the command that one slave runs"
    local name
    for name in PLAN_ONLY MONITOR; do
        case ${!name} in yes | no) ;; *) fail "$name in $settings_file must be yes or no, not $(setting_shown "${!name}")" ;; esac
    done
    load_engine "in $settings_file"
}

# Loads the module of the engine that ENGINE names (lib/engine_ENGINE.sh) and checks its settings; ends the
# script on an unknown engine or a bad setting.
load_engine() { # where
    case $ENGINE in
        ssh | slurm) ;;
        *) fail "ENGINE $1 must be ssh or slurm, not $(setting_shown "$ENGINE")" ;;
    esac
    # shellcheck source=/dev/null # the engine's module: lib/engine_ssh.sh or lib/engine_slurm.sh
    . "$lib_directory/engine_$ENGINE.sh"
    engine_check_settings "$1"
}

# Ends the script when a program that the engine needs is missing.
check_engine_tools() {
    local tool
    # shellcheck disable=SC2154 # set by the engine's module
    for tool in "${engine_tools[@]}" flock:util-linux; do
        command -v "${tool%%:*}" >/dev/null || fail "${tool%%:*} is not installed (Debian package ${tool#*:})" 1
    done
}

# A setting that must be a whole number, at least 1: written without leading zeros, or the script ends.
check_count_setting() { # name where
    if ! is_count "${!1}" || [ "$((10#${!1}))" -lt 1 ]; then
        fail "$1 $2 must be a whole number, at least 1, not $(setting_shown "${!1}")"
    fi
    printf -v "$1" '%s' "$((10#${!1}))"
}

# Reads the settings that the launch recorded for the run into their variables, and loads the run's engine.
# What a run recorded before it was recorded takes the launch's defaults (the ssh engine), with the commands
# and CONTROL_DIRECTORY empty.
load_recorded_settings() { # run-directory
    local setting
    default_settings
    while IFS= read -r -d '' setting; do
        case " ${known_settings[*]} CONTROL_DIRECTORY " in
            *" ${setting%%=*} "*) printf -v "${setting%%=*}" '%s' "${setting#*=}" ;;
        esac
    done <"$1/settings" 2>/dev/null
    load_engine "in the record of run ${1##*/}"
}

# One setting that the launch recorded for the run, or the default given when it recorded none.
recorded_setting() { # run-directory name default
    local setting
    while IFS= read -r -d '' setting; do
        [ "${setting%%=*}" != "$2" ] || { printf '%s' "${setting#*=}"; return; }
    done <"$1/settings" 2>/dev/null
    printf '%s' "$3"
}

# The settings that a launch records, as NAME=VALUE words in the array settings_record: the commands,
# REMOTE_DIRECTORY, ENGINE and the engine's own.
record_settings_into() {
    local name
    settings_record=()
    # shellcheck disable=SC2154 # set by the engine's module
    for name in ENGINE REMOTE_DIRECTORY SLAVE_COMMAND MASTER_COMMAND "${engine_settings[@]}"; do
        settings_record+=("$name=${!name}")
    done
}

# Whether REMOTE_DIRECTORY is this directory, as it is when the machines share it: their logs are then
# already where the record keeps them.
remote_directory_is_here() {
    [ -z "$REMOTE_DIRECTORY" ] || [ "$(cd "$REMOTE_DIRECTORY" 2>/dev/null && pwd -P)" = "$script_directory" ]
}
