#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copies the slaves' logs and end records of a run that launch_universal.sh recorded in runs/ beside it:
#   ./collect_universal.sh RUN_ID [MACHINE...]
# from REMOTE_DIRECTORY/runs/RUN_ID/machines/NAME/logs/ on every machine of the run (or those named) into
# runs/RUN_ID/machines/NAME/logs/ here, over ssh (GNU parallel, FANOUT at once), earlier attempts included.
# When the machines share this directory (the default REMOTE_DIRECTORY), the logs are already there: it says
# so and copies nothing. Reads the run's record only, and holds the run's lock. Prints a line per machine;
# exits with 0, 1 when a machine could not be reached, 2 on bad usage or an unknown run.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/modules.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/modules.sh"

usage="usage: $program RUN_ID [MACHINE...]"
# What --help prints; answer_options calls it.
# shellcheck disable=SC2317
print_help() {
    cat <<'HELP'
usage: collect_universal.sh RUN_ID [MACHINE...]

Copies the slaves' logs and end records of the run from every machine (or
those named), earlier attempts included, into runs/RUN_ID/machines/MACHINE/logs/
here, and says how many files and bytes came from each. When the machines share
this directory (the default REMOTE_DIRECTORY), the logs are already here: it
says so and copies nothing. It runs in the experiment's src/ directory, on the
computer that launched, and is not on PATH.

Options:
  --help    print this help and exit

Exit status: 0 once every machine's logs are here, 1 when a machine could not
be reached, 2 for bad usage or an unknown run.
HELP
}
answer_options print_help "$usage" -- "$@"
[ $# -ge 1 ] || fail "$usage"
recorded_run_arguments "$usage" "$@"
shift

load_recorded_settings "$run_directory"
shared=no
if remote_directory_is_here; then
    shared=yes
else
    check_engine_tools
    take_run_lock "$((MACHINE_TIMEOUT + 30))"
fi

collecting=()
while IFS= read -r machine; do
    if [ $# -gt 0 ] && [[ " $* " != *" $machine "* ]]; then continue; fi
    if [ ! -e "$run_directory/machines/$machine/reached" ] && [ ! -s "$run_directory/machines/$machine/slaves" ]; then
        printf '%s: nothing to copy: the launch never reached it\n' "$machine"
    elif [ "$shared" = yes ]; then
        printf '%s: nothing to copy: its logs are already here, in runs/%s/machines/%s/logs\n' "$machine" "$run_id" \
            "$machine"
    else
        collecting+=("$machine")
    fi
done <"$run_directory/machine-list"
if [ "$shared" = yes ]; then
    printf 'Run %s: the machines share this directory (REMOTE_DIRECTORY): nothing to copy\n' "$run_id"
    exit 0
fi
record_list "$run_directory/collect-machines.nul" '\0' "${collecting[@]}"

engine_collect_machines "$run_directory/collect-machines.nul" || exit 1
exit 0
