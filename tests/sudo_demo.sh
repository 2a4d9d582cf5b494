#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/run-demo's sudo road, as root on a machine that may be changed (CI):
#   tests/sudo_demo.sh
# makes a user without rights but with a sudo rule, gives this tree to that user, and has them run
# scripts/run-demo under Xvfb with nothing of a login session (no XDG_RUNTIME_DIR). The test machines are made
# through sudo, the window runs as the user; two machines are ticked with the keyboard, Start pressed, then the
# window closed (tests/close_window.c, as a window manager would). Checks that the run started and ran as the
# user, that no warning about the runtime directory showed, and that nothing is left: no process of the user or
# of the run, no test machine. A directory above the tree that others may not enter (a clone in /root) lets
# them enter while the test runs. The user, the rule, the tree's owner and those directories' modes are put
# back afterwards, also after a failure, and by the next run after a crash.
# shellcheck disable=SC2016 # the bash -c scripts expand their own arguments
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
user=ga-demo-tester
rule=/etc/sudoers.d/ga-demo-tester
owner_record=/var/tmp/ga-launcher-sudo-demo.owner
modes_record=/var/tmp/ga-launcher-sudo-demo.modes
[ "$(id -u)" -eq 0 ] || { echo "$0: makes a user and a sudo rule: run it as root" >&2; exit 2; }
"$top/scripts/install-deps" --sudo-demo

put_back() {
    if id -u "$user" >/dev/null 2>&1; then
        ps -o pid= -u "$user" | xargs -r kill -s KILL 2>/dev/null || true
        userdel --force --remove "$user" 2>/dev/null || echo "$0: could not remove the user $user" >&2
    fi
    rm -f "$rule"
    if [ -s "$owner_record" ]; then
        chown -R "$(cat "$owner_record")" "$top"
        rm -f "$owner_record"
    fi
    if [ -s "$modes_record" ]; then
        while read -r mode directory; do chmod "$mode" "$directory"; done <"$modes_record"
        rm -f "$modes_record"
    fi
}
put_back
scratch=$(mktemp -d)
trap 'put_back; rm -rf "$scratch"' EXIT

useradd --create-home --shell /bin/bash --comment "ga-launcher's sudo test" "$user"
printf '%s ALL=(root) NOPASSWD:SETENV: ALL\n' "$user" >"$rule.new"
chmod 0440 "$rule.new"
visudo -c -q -f "$rule.new"
mv "$rule.new" "$rule"
stat -c '%u:%g' "$top" >"$owner_record"
chown -R "$user:" "$top"
directory=$(dirname "$top")
while [ "$directory" != / ]; do
    if [ $((0$(stat -c '%a' "$directory") & 1)) -eq 0 ]; then
        stat -c '%a %n' "$directory" >>"$modes_record"
        chmod o+x "$directory"
    fi
    directory=$(dirname "$directory")
done
# The user reaches this tree; the log and the answers are the test's.
chmod 0755 "$scratch"
cc -Wall -Wextra -o "$scratch/close_window" "$top/tests/close_window.c" -lX11

# Other tests may have test machines and runs of their own meanwhile: only this one's count. Its test
# machines are the fixture whose login user is the user's (tests/test-machines --user), found while they run.
login_user=$(id -u "$user"):$(id -g "$user")
failed=0
check() { # description command...
    if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; failed=1; fi
}

# The X server lets any local client in (-ac): the user has no part of root's X authority.

xvfb-run -a -s "-ac -screen 0 1280x1024x24" bash -c '
    top=$1 user=$2 scratch=$3
    runuser -u "$user" -- env -i HOME="/home/$user" PATH=/usr/local/bin:/usr/bin:/bin DISPLAY="$DISPLAY" \
        LANG=C.UTF-8 "$top/scripts/run-demo" </dev/null >"$scratch/run-demo.log" 2>&1 &
    demo=$!
    window=$(timeout 300 xdotool search --sync --class ga-launcher | tail -n 1)
    sleep 1
    xdotool windowfocus --sync "$window"
    # Slaves page; tick demo02 and demo05; "Slaves by computer" 3; Start.
    xdotool key ctrl+Tab Tab Tab space Tab Tab Tab space Tab Tab Tab Tab Tab ctrl+a 3 Tab space
    for _ in $(seq 100); do
        ! grep -q "^Run .*: started" "$scratch/run-demo.log" || break
        sleep 0.2
    done
    # What runs as the user while the window is open: the launcher, the master, the monitor; and which
    # fixture holds the test machines.
    ps -o args= -u "$user" >"$scratch/running"
    grep -l -x -F -e "$4" /run/ga-test-machines/gatm-*/login_user 2>/dev/null | xargs -r -n 1 dirname |
        xargs -r -n 1 basename >"$scratch/fixtures"
    "$scratch/close_window" "$window"
    status=0
    wait "$demo" || status=$?
    echo "$status" >"$scratch/status"
' sudo-demo "$top" "$user" "$scratch" "$login_user" || true

grep -v -e '^\[' "$scratch/run-demo.log" | sed 's/^/  | /'
check "run-demo ended with 0 once its window closed" test "$(cat "$scratch/status")" = 0
check "the test machines were made through sudo, and Start started the run" \
    grep -q -E '^Run [0-9-]+: started 6 slaves on 2 of 2 machines and the master$' "$scratch/run-demo.log"
check "the window ran as the user" grep -q -E '/build/ga-launcher$' "$scratch/running"
check "no warning about XDG_RUNTIME_DIR" bash -c '! grep -q XDG_RUNTIME_DIR "$1"' - "$scratch/run-demo.log"
check "no process of the user is left" test -z "$(ps -o pid= -u "$user")"
check "the demo's test machines were found while they ran" test "$(grep -c '' "$scratch/fixtures")" -eq 1
own_leftovers() {
    local fixture
    while read -r fixture; do
        ip netns list | cut -d' ' -f1 | grep -F -e "$fixture-"
        [ ! -e "/run/ga-test-machines/$fixture" ] || echo "/run/ga-test-machines/$fixture"
    done <"$scratch/fixtures"
}
check "no test machine is left" test -z "$(own_leftovers)"
processes_of_runs() {
    local run
    for run in "$top"/build/demo/src/runs/*/; do
        run=$(basename "$run")
        grep -l -s -a -F -e "GA_RUN_ID=$run" /proc/[0-9]*/environ
    done
}
check "the demo's run was recorded" test -n "$(find "$top/build/demo/src/runs" -mindepth 1 -maxdepth 1 -type d)"
check "no process of the demo's runs is left" test -z "$(processes_of_runs)"
exit "$failed"
