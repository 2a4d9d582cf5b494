#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Says how every machine of the lab is, so that a researcher sees which ones are idle before ticking them:
#   ./machines_universal.sh [--tsv] [MACHINE...]
# asks the machines named, or else those of the machine list (the launcher's machines.txt, which it names in
# GA_LAUNCHER_DIRECTORY, or else MACHINES_FILE), through the engine of launch_universal.conf, all at once (with
# ssh, each bounded by CONNECT_TIMEOUT): whether it answers, its load against its CPUs, its free memory, the
# users logged in and the slaves of this experiment's active runs that it holds. Takes no
# run's lock. Prints a line per machine as soon as it has answered; with --tsv, a header line and
# tab-separated fields (machine state detail cpus load memory_kib available_kib users slaves). Exits with 0
# when every machine answered, 1 when any did not, 2 on bad usage or settings.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/modules.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/modules.sh"
# shellcheck source=lib/tsv.sh source-path=SCRIPTDIR
. "$lib_directory/tsv.sh"
# shellcheck source=lib/lab.sh source-path=SCRIPTDIR
. "$lib_directory/lab.sh"

usage="usage: $program [--tsv] [MACHINE...]"
# What --help prints; answer_options calls it.
# shellcheck disable=SC2317
print_help() {
    cat <<'HELP'
usage: machines_universal.sh [--tsv] [MACHINE...]

Says how every machine of the lab is, so that you see which ones are idle
before you tick them: whether it answers, its 1-minute load against its CPUs,
its free memory, the users logged in and the slaves of this experiment's
active runs that it holds (under Slurm, scontrol's state, load and memory). It
asks the machines named, or those of the machine list (the launcher's
machines.txt, or MACHINES_FILE), all at once, each within CONNECT_TIMEOUT,
and prints each machine's line as soon as it has answered. It runs in the
experiment's src/ directory and is not on PATH.

Options:
  --tsv     a header line, then tab-separated columns, for programs
  --help    print this help and exit

Exit status: 0 when every machine is up, 1 when any is not, 2 for bad usage
or settings.
HELP
}
answer_options print_help "$usage" --tsv -- "$@"
tsv=no
if [ "${1:-}" = --tsv ]; then
    tsv=yes
    shift
fi
[[ ${1:-} != -* ]] || fail "$usage"
read_settings
# What the engine says of its settings goes to the errors, never into the lines.
load_engine "in $settings_file" >&2
check_engine_tools
machines=("$@")
if [ $# -eq 0 ]; then
    list=$(machine_list_file) ||
        fail "no machine list: name the machines, run this from ga-launcher, or set MACHINES_FILE in $settings_file"
    machine_list_into machines "$list"
fi
answers=$(mktemp -d) || fail "cannot make a temporary directory" 1
trap 'rm -rf "$answers"' EXIT

[ "$tsv" = no ] || tsv_line machine state detail cpus load memory_kib available_kib users slaves
[ ${#machines[@]} -gt 0 ] || exit 0
ask_lab "$answers" "${machines[@]}" </dev/null
