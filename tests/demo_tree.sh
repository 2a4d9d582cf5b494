#!/bin/sh
# The bundled demo experiment: its launch script checks its arguments, and the launcher starts on it quietly.
# usage: demo_tree.sh LAUNCHER DEMO_DIR
set -u
launcher=$1
demo=$2
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

expect_status() { # expected-status description command...
    expected=$1 description=$2
    shift 2
    "$@" >/dev/null 2>&1
    status=$?
    [ "$status" -eq "$expected" ] || fail "$description: exit status $status, expected $expected"
}

cd "$demo/src" || exit 1
expect_status 2 "too few arguments" ./launch_universal.sh master 0 0
expect_status 2 "empty host" ./launch_universal.sh '' 0 0 1
expect_status 2 "delay not a number" ./launch_universal.sh master x 0 1
expect_status 2 "minutes not a number" ./launch_universal.sh master 0 -3 1
expect_status 2 "slaves not a number" ./launch_universal.sh master 0 0 ''
expect_status 0 "no machine" ./launch_universal.sh master 0 0 1

plan=$(./launch_universal.sh master 2 10 4 lab101-01 'odd name')
case $plan in
    *"master host:          master"*"delay:                2"*"minutes per slave:    10"*"slaves per machine:   4"*"machines (2):"*"    lab101-01"*"    odd name"*) ;;
    *) fail "unexpected launch plan: $plan" ;;
esac

# Started on the demo tree, the launcher finds every file it looks for and so prints nothing.
cd "$demo/work" || exit 1
output=$(QT_QPA_PLATFORM=offscreen timeout 3 "$launcher" 2>/dev/null)
status=$?
[ "$status" -eq 124 ] || fail "the launcher ended early with status $status"
[ -z "$output" ] || fail "the launcher printed: $output"

[ "$failures" -eq 0 ] && echo "demo tree: all checks passed"
exit "$failures"
