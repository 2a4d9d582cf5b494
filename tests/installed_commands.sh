#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck disable=SC2016,SC2317 # the sh -c scripts expand their own arguments; check runs the functions
# The first hour's commands, as installed, under tests/test-machines (a client side with no route out and no
# name server):
#   tests/installed_commands.sh BUILD_DIR PRESS_START_MODULE
# installs the build into a temporary prefix, whose ga-launcher is then run with the module that ticks every
# machine and presses Start. Checks ga-launcher-new-experiment's usage, refusals and tree, which opens in the
# launcher without a message and whose Start runs its example slave on localhost; and ga-launcher-demo both ways:
# with no sshd on localhost it opens in plan-only mode and says why, and with an sshd of the test's own on
# localhost (and a home of the test's own, in a mount namespace of its own) it launches the demo there, and
# leaves no process of the run once its window closed. Prints a line per check; exits with 1 when one failed.
set -uo pipefail
if [ $# -ne 2 ] || [ -z "${TEST_MACHINES:-}" ]; then
    echo "usage: tests/test-machines -- $0 BUILD_DIR PRESS_START_MODULE" >&2
    exit 2
fi
build=$1 press_start=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

failed=0
check() { # description command...
    if "${@:2}"; then
        echo "ok: $1"
    else
        echo "FAIL: $1"
        failed=1
    fi
}
exits_with() { # status command...
    local status=0
    "${@:2}" >"$scratch/said" 2>&1 || status=$?
    [ "$status" -eq "$1" ] || { echo "  exit status $status, not $1:"; sed 's/^/  /' "$scratch/said"; return 1; }
}
said() { # text
    grep -q -F -e "$1" "$scratch/said" || { echo "  not said: $1; said:"; sed 's/^/  /' "$scratch/said"; return 1; }
}
not_said() { # text
    ! grep -q -F -e "$1" "$scratch/said" || { echo "  said: $1"; return 1; }
}

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
# The installed launcher, as a desktop would start it, with Start pressed once its window shows. Under the
# sanitizers the launcher loads their runtime itself: the module only comes before it in the list.
mv "$prefix/bin/ga-launcher" "$prefix/bin/ga-launcher-itself"
printf '#!/bin/sh\nLD_PRELOAD=%s ASAN_OPTIONS=%s exec "%s" "$@"\n' "$press_start" \
    "${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$prefix/bin/ga-launcher-itself" >"$prefix/bin/ga-launcher"
chmod +x "$prefix/bin/ga-launcher"
new_experiment=$prefix/bin/ga-launcher-new-experiment
demo=$prefix/bin/ga-launcher-demo

# ga-launcher-new-experiment: usage and refusals.
check "new-experiment without DIR is bad usage" exits_with 2 "$new_experiment"
check "new-experiment with two directories is bad usage" exits_with 2 "$new_experiment" a b
check "new-experiment with an option is bad usage" exits_with 2 "$new_experiment" --force
mkdir "$scratch/full" && echo keep >"$scratch/full/mine"
check "new-experiment refuses a directory that is not empty" exits_with 1 "$new_experiment" "$scratch/full"
check "  and says so" said "exists and is not empty"
check "  and leaves it as it was" test "$(ls -A "$scratch/full")" = mine
echo >"$scratch/a-file"
check "new-experiment refuses a file" exits_with 1 "$new_experiment" "$scratch/a-file"

# ga-launcher-new-experiment: the tree, into an empty directory.
experiment="$scratch/my experiment"
mkdir "$experiment"
check "new-experiment lays out an empty directory" exits_with 0 "$new_experiment" "$experiment"
check "  and prints the next steps" said "cd $experiment/work && ga-launcher"
check "  machines.txt: one group" test "$(grep -c '' "$experiment/work/machines.txt")" -eq 1
check "  config.config: the thirteen keys" test "$(grep -c -E '^(romPath|displayScreen|enableSound|repeatActionProb|colourPalette|freshPop|nEvalP|nEvalS|mutRate|crossRate|tournSize|popSize|nbIter)=' "$experiment/src/config.config")" -eq 13
check "  ale/roms: empty" test -d "$experiment/ale/roms" -a -z "$(ls -A "$experiment/ale/roms")"
check "  SLAVE_COMMAND set once, to the example slave" test "$(grep -c '^SLAVE_COMMAND=' "$experiment/src/launch_universal.conf")-$(grep '^SLAVE_COMMAND=' "$experiment/src/launch_universal.conf")" = "1-SLAVE_COMMAND=./example-slave"
while read -r kind script; do
    check "  $script is there" test -f "$experiment/src/$script"
    [ "$kind" = module ] || check "  $script can be run" test -x "$experiment/src/$script"
done < <(grep -E '^(program|module) ' "$prefix/share/ga-launcher/launch/bundled.list")
check "  the example slave can be run" test -x "$experiment/src/example-slave"

# Without an sshd on localhost, as on a machine where ssh to itself is not set up.
export PATH=$prefix/bin:$PATH
check "the new experiment opens without a message, and Start runs its launch script" \
    exits_with 0 sh -c 'cd "$1/work" && timeout 60 ga-launcher' sh "$experiment"
# Its empty line, then its command line; the toolkit may talk on standard error.
check "  the launcher's lines come first" test "$(grep -v -e propagateSizeHints "$scratch/said" | head -n 2 | head -c 36)" = "
cd ../src && ./launch_universal.sh "
check "  the launch reached for localhost" said "localhost: not started: "
check "  no start-up message" not_said "Unable to find config.config file"
check "  no start-up message about ROMs" not_said "Could not open ALE rom directory"

check "the demo without ssh to localhost opens in plan-only mode" \
    exits_with 0 "$demo" "$scratch/plan-demo"
check "  and says why, in ssh's words" said "ssh -o BatchMode=yes localhost true failed (ssh: connect to host localhost port 22: Connection refused): the demo opens in plan-only mode"
check "  Start prints the plan" said "plan: localhost:"
check "  the demo has its programs" test -x "$scratch/plan-demo/src/demo-slave" -a -x "$scratch/plan-demo/src/demo-master"
check "the demo refuses a directory that is not empty" exits_with 1 "$demo" "$scratch/full"

# An sshd of the test's own on localhost, and a home of the test's own in which the user's ssh is set up: a
# key that it accepts and its host key known. Both live in a mount namespace of their own, whose /root is a
# new tmpfs, so that this computer's own home is never seen or changed.
mkdir -m 0700 "$scratch/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$scratch/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$scratch/ssh/client_key"
cp "$scratch/ssh/client_key.pub" "$scratch/ssh/authorized_keys"
cat >"$scratch/ssh/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
HostKey $scratch/ssh/host_key
PidFile none
AuthorizedKeysFile $scratch/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LogLevel ERROR
CONFIG
cat >"$scratch/with-own-ssh" <<'SCRIPT'
#!/bin/sh
# In a mount namespace of its own: a new home with the test's key, an sshd on localhost, then the command.
set -e
scratch=$1
shift
mount -t tmpfs -o mode=0700 home "$HOME"
mkdir -m 0700 "$HOME/.ssh"
cp "$scratch/ssh/client_key" "$HOME/.ssh/id_ed25519"
printf 'localhost %s\n' "$(cut -d' ' -f1,2 "$scratch/ssh/host_key.pub")" >"$HOME/.ssh/known_hosts"
/usr/sbin/sshd -D -e -f "$scratch/ssh/sshd_config" 2>"$scratch/sshd.log" &
sshd=$!
tries=0
until ssh -o BatchMode=yes localhost true 2>/dev/null || [ "$tries" -ge 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
status=0
"$@" || status=$?
# What the command left is counted before the sshd goes, which ends its own sessions.
grep -l -s -a -F -e "GA_RUN_ID=" /proc/[0-9]*/environ | cut -d/ -f3 | grep -v -x -e "$$" >"$scratch/left" || true
kill "$sshd"
wait "$sshd" || true
exit "$status"
SCRIPT
chmod +x "$scratch/with-own-ssh"
with_own_ssh() { # command...
    unshare --mount --propagation private "$scratch/with-own-ssh" "$scratch" "$@"
}

check "the demo with ssh to localhost launches the demo there" \
    exits_with 0 with_own_ssh sh -c 'mkdir "$HOME/ga-launcher-demo" && exec ga-launcher-demo'
check "  in ~/ga-launcher-demo-2, as ~/ga-launcher-demo exists" said "The demo is laid out in /root/ga-launcher-demo-2;"
check "  and says that it launches" said "ssh localhost works without a prompt"
check "  Start started the slave on localhost" said "localhost: started 1 slave"
check "  and the master" said "on 1 of 1 machine and the master"
check "  closing the window left no process of the run" test ! -s "$scratch/left"
[ ! -s "$scratch/left" ] || ps -o pid,args -p "$(paste -s -d, "$scratch/left")"

check "the new experiment's example slave runs on localhost" \
    exits_with 0 with_own_ssh sh -c 'cd "$1/work" && timeout 60 ga-launcher && sleep 1 &&
        cat "$1"/src/runs/*/machines/localhost/logs/slave-1.log && cd ../src && ./stop_universal.sh --all' \
    sh "$experiment"
check "  and prints its GA_* values" said "example slave 1 of 1 on localhost, run "
check "  the stop leaves nothing" test ! -s "$scratch/left"
exit "$failed"
