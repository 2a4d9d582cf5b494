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
[ $# -ge 1 ] || fail "$usage"
recorded_run_arguments "$usage" "$@"
shift

load_recorded_settings "$run_directory"
if remote_directory_is_here; then
    printf 'Run %s: the machines share this directory (REMOTE_DIRECTORY): their logs are already in %s; %s\n' \
        "$run_id" "runs/$run_id/machines/NAME/logs" "nothing to copy"
    exit 0
fi
check_engine_tools
take_run_lock "$((MACHINE_TIMEOUT + 30))"

collecting=()
while IFS= read -r machine; do
    if [ $# -gt 0 ] && [[ " $* " != *" $machine "* ]]; then continue; fi
    if [ -e "$run_directory/machines/$machine/reached" ] || [ -s "$run_directory/machines/$machine/slaves" ]; then
        collecting+=("$machine")
    else
        printf '%s: nothing to copy: the launch never reached it\n' "$machine"
    fi
done <"$run_directory/machine-list"
record_list "$run_directory/collect-machines.nul" '\0' "${collecting[@]}"

engine_collect_machines "$run_directory/collect-machines.nul" || exit 1
exit 0
