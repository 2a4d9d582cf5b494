# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Sourced by the benchmarks that compare the launch scripts of a commit (the baseline) with this tree's: lays
# out an experiment of either, for the test machines of tests/test-machines (TEST_MACHINES).

# An experiment in the directory: the launch scripts that bundled.list names in the launch directory, at their
# paths there (or, for a commit before launch/ had directories, all in the experiment), and the settings, with
# a REMOTE_DIRECTORY of the machines' login user.
lay_out() { # directory launch-directory connect-timeout [fanout]
    local script
    mkdir -p "$1/remote"
    while read -r _ script; do
        mkdir -p "$1/$(dirname "$script")"
        cp "$2/$script" "$1/$script"
    done < <(grep -E '^(program|module) ' "$2/bundled.list")
    chmod 0755 "$1"
    chown "$(cat "$TEST_MACHINES/login_user")" "$1/remote"
    cat >"$1/launch_universal.conf" <<CONF
SLAVE_COMMAND=sleep 600
MONITOR=no
SSH_CONFIG=$TEST_MACHINES/ssh_config
CONNECT_TIMEOUT=$3
FANOUT=${4:-64}
REMOTE_DIRECTORY=$1/remote
CONF
}

# The launch directory of the commit, in DIRECTORY/launch.
extract_launch() { # top commit directory
    mkdir -p "$3"
    git -C "$1" archive "$2" launch | tar -x -C "$3"
}
