# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash source-path=SCRIPTDIR/.. disable=SC2034 # the paths set here are read by the modules
# Runs here: sourced by every program of launch/ (launch, stop, status, retry and collect), it finds the
# launch directory (the programs', whose runs/ holds the record) and sources the modules that run here. The
# engine that the settings choose is loaded later, by load_engine (lib/settings.sh).

script_directory=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
lib_directory=$script_directory/lib
remote_directory=$script_directory/remote

# shellcheck source=lib/messages.sh
. "$lib_directory/messages.sh"
# shellcheck source=lib/proc.sh
. "$lib_directory/proc.sh"
# shellcheck source=lib/settings.sh
. "$lib_directory/settings.sh"
# shellcheck source=lib/record.sh
. "$lib_directory/record.sh"
# shellcheck source=lib/protocol.sh
. "$lib_directory/protocol.sh"
# shellcheck source=lib/master.sh
. "$lib_directory/master.sh"
