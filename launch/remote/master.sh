# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh
# POSIX sh, here, on the computer that launches: the master's wrapper, which runs it and records its end:
#   sh -c WRAPPER ga-master COMMAND END-FILE
# A SIGTERM to the master's process group (a stop's) reaches the master; the wrapper outlives it, to write the
# end record, "status=", "how=stopped" when a SIGTERM came, and "ended=", under a temporary name that it then
# renames, so that no reader sees half of it.
how=''
trap 'how=stopped' TERM
trap : INT
sh -c "$1"
status=$?
printf "status=%s\n%sended=%s\n" "$status" "${how:+how=$how
}" "$(date +%s)" >"$2.new" && mv -f "$2.new" "$2"
exit "$status"
