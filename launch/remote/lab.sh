# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh disable=SC2154 # the prelude sets groups
# POSIX sh, how a machine is, for machines_universal.sh: on a machine (the ssh engine), after remote/proc.sh
# and a prelude that sets groups (the "INDEX ID START ATTEMPT BOOT" lines, or "INDEX ID START" of the earlier
# scripts, of every slave that the experiment's active runs recorded there). Prints one line "ga-lab CPUS LOAD
# MEMORY AVAILABLE USERS SLAVES": the CPUs online, the 1-minute load average, the memory and the memory
# available in KiB (/proc/loadavg, /proc/meminfo), the users logged in, and how many of the recorded slaves
# are still the processes recorded; "-" for what it cannot tell. Then "ga-done".

cpus=$(getconf _NPROCESSORS_ONLN 2>/dev/null) || cpus=-
case $cpus in '' | *[!0-9]*) cpus=- ;; esac
load=-
{ read -r load _ </proc/loadavg; } 2>/dev/null
case $load in [0-9]*.[0-9]*) ;; *) load=- ;; esac
memory=- available=-
while read -r key value _; do
    case $key in
        MemTotal:) memory=$value ;;
        MemAvailable:) available=$value ;;
    esac
done </proc/meminfo 2>/dev/null
case $memory$available in *[!0-9-]*) memory=- available=- ;; esac
users=-
if command -v who >/dev/null 2>&1; then
    users=$(who 2>/dev/null | awk '{ print $1 }' | sort -u | awk 'END { print NR }')
fi
# A recorded slave counts while its id has the recorded start, under this boot of the machine, and is a
# slave's wrapper (sh) or the unshare that holds a contained slave's namespace.
slaves=0
read_boot_id
while read -r index id start attempt boot rest; do
    case $index:$id:$start in *[!0-9:]* | :* | *::* | *:) continue ;; esac
    if [ -n "$rest" ] || ! [ "$id" -gt 1 ] 2>/dev/null; then continue; fi
    [ -z "$attempt" ] || [ "$boot" = "$boot_id" ] || continue
    if ! process_stat "$id" || [ "$process_start" != "$start" ]; then continue; fi
    case $process_command in sh | unshare) slaves=$((slaves + 1)) ;; esac
done <<GROUPS
$groups
GROUPS
echo "ga-lab $cpus $load $memory $available $users $slaves"
echo "ga-done"
