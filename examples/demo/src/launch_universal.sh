#!/bin/sh
# Demo launch script. The launcher runs it from this directory as
#   ./launch_universal.sh HOST DELAY MINUTES_PER_SLAVE SLAVES_PER_MACHINE [MACHINE...]
# It checks its arguments and prints the launch plan it was given; it starts nothing.

usage() {
    echo "usage: $0 HOST DELAY MINUTES_PER_SLAVE SLAVES_PER_MACHINE [MACHINE...]" >&2
    exit 2
}

is_number() {
    case $1 in
        '' | *[!0-9]*) return 1 ;;
    esac
}

if [ $# -lt 4 ]; then
    echo "$0: expected at least 4 arguments, got $#" >&2
    usage
fi
host=$1 delay=$2 minutes=$3 slaves=$4
shift 4

if [ -z "$host" ]; then
    echo "$0: the host address is empty" >&2
    usage
fi
for value in "$delay" "$minutes" "$slaves"; do
    if ! is_number "$value"; then
        echo "$0: '$value' is not a number" >&2
        usage
    fi
done

echo "Launch plan (demo: nothing is started)"
echo "  master host:          $host"
echo "  delay:                $delay"
echo "  minutes per slave:    $minutes"
echo "  slaves per machine:   $slaves"
if [ $# -eq 0 ]; then
    echo "  machines:             none"
else
    echo "  machines ($#):"
    for machine in "$@"; do
        printf '    %s\n' "$machine"
    done
fi
