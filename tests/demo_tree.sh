#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The bundled demo experiment, laid out without test machines: the launch script refuses bad usage and bad
# settings and starts nothing then, prints its plan for each machine, and the launcher starts on it quietly.
# usage: demo_tree.sh LAUNCHER BUILD_DIR MAKE_DEMO_TREE
set -u
launcher=$1 build=$2 make_demo_tree=$3
failures=0
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT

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

"$make_demo_tree" "$build" "$demo/tree" || exit 1
cd "$demo/tree/src" || exit 1
expect_status 2 "too few arguments" ./launch_universal.sh master 0 0
expect_status 2 "empty host" ./launch_universal.sh '' 0 0 1
expect_status 2 "delay not a number" ./launch_universal.sh master x 0 1
expect_status 2 "minutes not a number" ./launch_universal.sh master 0 -3 1
expect_status 2 "slaves not a number" ./launch_universal.sh master 0 0 ''
expect_status 2 "no slave" ./launch_universal.sh master 0 0 0
[ ! -e runs ] || fail "bad usage started a run"

cp launch_universal.conf settings
for bad in 'FANOUT=many' 'CONNECT_TIMEOUT=0' 'SLAVE_COMMAND=' 'SLAVES_COMMAND=./demo-slave' 'PLAN_ONLY=maybe'; do
    { cat settings; echo "$bad"; } >launch_universal.conf
    message=$(./launch_universal.sh master 0 0 1 demo01 2>&1 >/dev/null)
    status=$?
    [ "$status" -eq 2 ] || fail "setting $bad: exit status $status, expected 2"
    [ "$(printf '%s\n' "$message" | wc -l)" -eq 1 ] || fail "setting $bad: not one line: $message"
done
[ ! -e runs ] || fail "bad settings started a run"
cp settings launch_universal.conf

expect_status 0 "no machine" ./launch_universal.sh master 0 0 1
plan=$(./launch_universal.sh master 2 10 4 demo01 'odd name')
status=$?
[ "$status" -eq 1 ] || fail "plan with a bad name: exit status $status, expected 1"
case $plan in
    *"plan: here, in "*": ./demo-master --port 47470"*) ;;
    *) fail "no plan for the master: $plan" ;;
esac
case $plan in
    *"plan: demo01: 4 slaves, each running in "*": ./demo-slave --port 47470"*) ;;
    *) fail "no plan for demo01: $plan" ;;
esac
case $plan in
    *"'odd name': not started: not a host name"*"plan only, nothing was started: would start 4 slaves on 1 of 2 machines and the master; not started on: 'odd name'"*) ;;
    *) fail "unexpected summary: $plan" ;;
esac

# Started on the demo tree, the launcher finds every file it looks for and so prints nothing.
cd "$demo/tree/work" || exit 1
output=$(QT_QPA_PLATFORM=offscreen timeout 3 "$launcher" 2>/dev/null)
status=$?
[ "$status" -eq 124 ] || fail "the launcher ended early with status $status"
[ -z "$output" ] || fail "the launcher printed: $output"

[ "$failures" -eq 0 ] && echo "demo tree: all checks passed"
exit "$failures"
