# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2034 # the values set here are read by the scripts that follow it
# POSIX sh, sent in front of the machine's launch script and of a Slurm node's batch script, and run with it
# on the machine or node. Defines functions only.

# Chooses how the slaves are contained: sets contain to the command that starts a slave as the first process
# of a PID namespace of its own (unshare, with a user namespace unless root runs it), and contained to yes; or,
# where unshare is missing or refused, contain to nothing and contained to no (the slaves are then tracked by
# process group only). The namespace's own /proc needs a mount namespace. In a user namespace that one is less
# privileged than the machine's, so its mounts cannot reach the machine's (the kernel makes them slaves):
# unshare's remount of every mount as private is then left out, a mount call that holds the machine's lock on
# mount namespaces, which the slaves of every launch there queue for.
choose_containment() {
    if [ "$(id -u)" -eq 0 ]; then
        contain="unshare --pid --fork --mount-proc --kill-child"
    else
        contain="unshare --user --map-current-user --pid --fork --mount-proc --propagation unchanged --kill-child"
    fi
    if command -v unshare >/dev/null 2>&1 && $contain true >/dev/null 2>&1; then
        contained=yes
    else
        contained=no contain=
    fi
}
