# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2154 # the prelude sets groups and logs
# POSIX sh, the state query of a run's slaves: on a machine (the ssh engine), or here for the nodes of the
# Slurm engine, whose REMOTE_DIRECTORY is shared; after a prelude (or an environment) that sets groups (the
# run's "INDEX ID START" lines for the machine, one for every start), logs (the machine's LOGS) and, under
# Slurm, job_alive (yes or no: whether the engine's job that holds the slaves still runs), and after
# remote/proc.sh. For the latest attempt of each slave, in the order of their first ones, it prints one line
# "ga-state INDEX STATE STATUS SECONDS", from its end record and start mark in LOGS and from whether its
# recorded id is still the one recorded (as the stop tells), or else from job_alive; then "ga-done".

# The recorded ids that are still the processes recorded, as "ID:START" words, when no job_alive tells.
alive=
if [ -z "${job_alive:-}" ]; then
    while read -r index id start rest; do
        case $index:$id:$start in *[!0-9:]* | :* | *::* | *:) continue ;; esac
        if [ -z "$rest" ] && [ "$id" -gt 1 ] 2>/dev/null && [ ! -e "$logs/slave-$index.end" ] &&
            recorded_kind "$id" "$start"; then
            alive="$alive $id:$start"
        fi
    done <<GROUPS
$groups
GROUPS
fi
{
    stat -c '%n %Y' -- "$logs"/slave-*.started 2>/dev/null
    echo "--groups"
    printf '%s\n' "$groups"
} | logs=$logs alive=$alive awk '
    BEGIN {
        srand(); now = srand()
        count = split(ENVIRON["alive"], ids, " ")
        for (i = 1; i <= count; i++) is_alive[ids[i]] = 1
        count = 0
    }
    /^--groups$/ { in_groups = 1; next }
    !in_groups {
        name = $1; sub(/.*\/slave-/, "", name); sub(/\.started$/, "", name)
        begun[name] = $2
        next
    }
    # The latest attempt of every slave, in the order of their first ones.
    NF == 3 && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $2 > 1 && $3 ~ /^[0-9]+$/ {
        if (!($1 in latest)) order[++count] = $1
        latest[$1] = $2 ":" $3
    }
    END {
        for (i = 1; i <= count; i++) report(order[i], latest[order[i]])
    }
    function report(slave, recorded,    end, status, how, ended, signal, found, line, key, value, seconds, alive) {
        end = ENVIRON["logs"] "/slave-" slave ".end"
        status = ""; how = ""; ended = ""; signal = ""; found = 0
        while ((getline line < end) > 0) {
            found = 1
            key = line; sub(/=.*/, "", key); value = substr(line, length(key) + 2)
            if (key == "status") status = value
            else if (key == "how") how = value
            else if (key == "ended") ended = value
            else if (key == "signal") signal = value
        }
        close(end)
        if (found) {
            if (how == "killed") status = signal
            seconds = (slave in begun && ended != "") ? ended - begun[slave] : "-"
            print "ga-state", slave, (how == "" ? "exited" : how), (status == "" ? "-" : status), seconds
            return
        }
        alive = (ENVIRON["job_alive"] != "") ? (ENVIRON["job_alive"] == "yes") : (recorded in is_alive)
        if (!alive) print "ga-state", slave, "killed - -"
        else if (slave in begun) print "ga-state", slave, "running -", now - begun[slave]
        else print "ga-state", slave, "waiting - -"
    }
'
echo "ga-done"
