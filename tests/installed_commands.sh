#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck disable=SC2016,SC2317 # the sh -c scripts expand their own arguments; check runs the functions
# The first hour's commands, as installed, under tests/test-machines (a client side with no route out and no
# name server):
#   tests/installed_commands.sh BUILD_DIR PRESS_START_MODULE
# installs the build into a temporary prefix, whose ga-launcher is then run with the module that ticks every
# machine and presses Start. Checks every installed command's --help, --version and bad usage, and every manual
# page, present and linked both ways; ga-launcher-new-experiment's refusals and tree, which opens in the
# launcher without a message and whose Start runs its example slave on localhost; and ga-launcher-demo: without
# a display it lays out nothing; it reuses its tree and moves it aside only when asked; what it says in
# plan-only mode for each of ssh's failures (an ssh that stands in for it); with no sshd on localhost it opens in
# plan-only mode and says why, and with an sshd of the test's own on localhost (and a home of the test's own,
# in a mount namespace of its own) it launches the demo there, and leaves no process of the run once its window
# closed. Prints a line per check; exits with 1 when one failed.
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
said_lines() { # count
    [ "$(grep -c '' "$scratch/said")" -eq "$1" ] || { echo "  not $1 lines:"; sed 's/^/  /' "$scratch/said"; return 1; }
}

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
# The installed launcher, as a desktop would start it, with Start pressed once its window shows. Under the
# sanitizers the launcher loads their runtime itself: the module only comes before it in the list. The module
# is copied beside the prefix: the checks with ssh of their own hide this computer's home, where the build
# may lie.
mv "$prefix/bin/ga-launcher" "$prefix/bin/ga-launcher-itself"
cp "$press_start" "$scratch/press_start.so" || { echo "FAIL: cannot copy $press_start"; exit 1; }
press_start=$scratch/press_start.so
printf '#!/bin/sh\nLD_PRELOAD=%s ASAN_OPTIONS=%s exec "%s" "$@"\n' "$press_start" \
    "${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$prefix/bin/ga-launcher-itself" >"$prefix/bin/ga-launcher"
chmod +x "$prefix/bin/ga-launcher"
new_experiment=$prefix/bin/ga-launcher-new-experiment
demo=$prefix/bin/ga-launcher-demo
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

# Every installed command answers --help (exit 0, naming its options and exit statuses), --version and an
# unknown option (exit 2, with the usage); ga-launcher's command line stays the toolkit's. A command that is
# installed but not listed here fails the check.
declare -A options_of=([ga-runs]="--runs --machines --help --version" [ga-launcher-new-experiment]="--help --version"
    [ga-launcher-demo]="--fresh --help --version")
installed=$(find "$prefix/bin" -mindepth 1 -printf '%f\n' | grep -v -x -e ga-launcher -e ga-launcher-itself | sort)
check "every installed command is checked here" test "$installed" = "$(printf '%s\n' "${!options_of[@]}" | sort)"
for command in "${!options_of[@]}"; do
    check "$command --help" exits_with 0 "$prefix/bin/$command" --help
    check "  gives its usage" said "usage: $command "
    check "  and its exit statuses" said "Exit status: 0 "
    for option in ${options_of[$command]}; do
        check "  names $option" said "  $option "
    done
    check "$command --version" exits_with 0 "$prefix/bin/$command" --version
    check "  prints the version" test "$(cat "$scratch/said")" = "$command (ga-launcher) $version"
    check "$command with an unknown option is bad usage" exits_with 2 "$prefix/bin/$command" --no-such-option
    check "  and says so, once, with the usage" said_lines 2
    check "  which names the option" said "$command: unknown option --no-such-option"
    check "  and gives the usage" said "usage: $command"
done

# The bundled scripts that people run, in an experiment's src/, likewise (no --version: they are not on PATH);
# launch_universal.sh takes --help only as its one argument.
launch=$prefix/share/ga-launcher/launch
declare -A script_options=([launch_universal.sh]="--help" [stop_universal.sh]="--all --help"
    [status_universal.sh]="--tsv --help" [retry_universal.sh]="--ended --help" [collect_universal.sh]="--help"
    [machines_universal.sh]="--tsv --help")
scripts=$(sed -n 's/^program //p' "$launch/bundled.list" | sort)
check "every bundled script is checked here" test "$scripts" = "$(printf '%s\n' "${!script_options[@]}" | sort)"
for script in "${!script_options[@]}"; do
    check "$script --help" exits_with 0 "$launch/$script" --help
    check "  gives its usage" said "usage: $script "
    check "  says where it runs" said "experiment's src/"
    check "  and its exit statuses" said "Exit status: 0 "
    for option in ${script_options[$script]}; do
        check "  names $option" said "  $option "
    done
    check "$script with an unknown option is bad usage" exits_with 2 "$launch/$script" --no-such-option
    check "  and says so, with the usage" said "$script: unknown option --no-such-option"
    check "  once" said_lines 2
done
check "launch_universal.sh --help with more arguments is bad usage" \
    exits_with 2 "$launch/launch_universal.sh" --help 0 0 1
check "  and gives the usage, not the help" not_said "Exit status: "

# Every command and script has its manual page, and the package's pages name each other both ways in SEE ALSO;
# each of them names ga-launcher(1), which names each of them.
see_also() { # page
    gzip -d -c "$prefix/share/man/man1/$1.1.gz" | awk '/^\.SH / { on = $0 == ".SH SEE ALSO" } on' |
        grep -o -E '\\f\[B\][A-Za-z0-9_.-]+\\f\[R\]\(1\)' | sed -E 's/^\\f\[B\]//; s/\\f\[R\]\(1\)$//'
}
pages=$(find "$prefix/share/man/man1" -name '*.1.gz' -printf '%f\n' | sed 's/\.1\.gz$//')
for command in ga-launcher "${!options_of[@]}" $scripts; do
    check "the manual page of $command is installed" test -s "$prefix/share/man/man1/$command.1.gz"
done
for page in $pages; do
    for named in $(see_also "$page"); do
        case $named in ga-* | *_universal.sh)
            check "$page(1) names $named(1), which is installed" grep -q -x -F -e "$named" <<<"$pages"
            check "  and $named(1) names $page(1) again" grep -q -x -F -e "$page" <<<"$(see_also "$named")" ;;
        esac
    done
    [ "$page" = ga-launcher ] ||
        check "ga-launcher(1) names $page(1)" grep -q -x -F -e "$page" <<<"$(see_also ga-launcher)"
done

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
check "new-experiment that cannot make its directory fails" exits_with 1 "$new_experiment" "$scratch/a-file/a/b"
check "  and says so once, in mkdir's words" said_lines 1
check "  naming the directory" said "ga-launcher-new-experiment: cannot make $scratch/a-file/a/b: mkdir: "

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

# ga-launcher-demo without a display: it says how to run it, and lays out nothing.
mkdir "$scratch/no-display"
check "the demo without a display fails" exits_with 1 env -u QT_QPA_PLATFORM HOME="$scratch/no-display" "$demo"
check "  says how to run it under a virtual X server" said "xvfb-run -a ga-launcher-demo"
check "  and lays out nothing" test -z "$(ls -A "$scratch/no-display")"
check "the demo without a display, given a DIR, fails" \
    exits_with 1 env -u QT_QPA_PLATFORM "$demo" "$scratch/no-display/demo"
check "  and lays out nothing there" test -z "$(ls -A "$scratch/no-display")"

# The demo as installed, with a window that closes at once and an ssh that says what it is given to say.
stand_in=$scratch/stand-in
mkdir -p "$stand_in/bin" "$stand_in/ssh"
cp "$demo" "$stand_in/bin/"
ln -s "$prefix/share" "$stand_in/share"
ln -s "$prefix/libexec" "$stand_in/libexec"
printf '#!/bin/sh\necho "the window opened in $PWD"\n' >"$stand_in/bin/ga-launcher"
printf '#!/bin/sh\nprintf "%%b" "$SSH_SAYS" >&2\nexit "$SSH_STATUS"\n' >"$stand_in/ssh/ssh"
chmod +x "$stand_in/bin/ga-launcher" "$stand_in/ssh/ssh"
demo_as_guest() { # home argument...
    HOME=$1 PATH=$stand_in/ssh:$PATH SSH_SAYS=${SSH_SAYS:-'ssh: connect to host localhost port 22: Connection refused\r\n'} \
        SSH_STATUS=${SSH_STATUS:-255} "$stand_in/bin/ga-launcher-demo" "${@:2}"
}

# Its tree: laid out once, used again with its runs and settings, its scripts refreshed; moved aside on --fresh.
home=$scratch/guest
tree=$home/ga-launcher-demo
mkdir "$home"
check "the demo lays out its tree in ~/ga-launcher-demo" exits_with 0 demo_as_guest "$home"
check "  says where" said "The demo is laid out in $tree;"
check "  and opens the window there" said "the window opened in $tree/work"
check "  marked with this version" test "$(cat "$tree/.ga-launcher-demo")" = "ga-launcher $version"
check "  its machine list in a title without blanks" grep -q '^This-computer: localhost ' "$tree/work/machines.txt"
mkdir -p "$tree/src/runs/20261224-101500"
echo nbIter=7 >>"$tree/src/config.config"
rm "$tree/src/stop_universal.sh"
echo 'exit 9' >"$tree/src/launch_universal.sh"
check "the demo uses its tree again" exits_with 0 demo_as_guest "$home"
check "  says so" said "The demo is in $tree, laid out earlier by this version, with its runs;"
check "  keeps its runs" test -d "$tree/src/runs/20261224-101500"
check "  and its settings" grep -q -x nbIter=7 "$tree/src/config.config"
check "  refreshes its scripts" cmp -s "$tree/src/launch_universal.sh" "$prefix/share/ga-launcher/examples/demo/src/launch_universal.sh"
check "  all of them" test -x "$tree/src/stop_universal.sh"
check "  and lays out no second tree" test "$(ls -A "$home")" = ga-launcher-demo
echo "ga-launcher 0.1" >"$tree/.ga-launcher-demo"
check "the demo refuses a tree of another version" exits_with 1 demo_as_guest "$home"
check "  and says how to lay out a new one" said "$tree holds a demo of ga-launcher 0.1, not of ga-launcher $version: ga-launcher-demo --fresh moves it aside (nothing is deleted)"
check "  leaving it as it was" test -d "$tree/src/runs/20261224-101500" -a "$(ls -A "$home")" = ga-launcher-demo
check "the demo --fresh moves the old tree aside" exits_with 0 demo_as_guest "$home" --fresh
check "  says where to" said "Moved the earlier tree, with its runs, to $tree.old."
check "  with its runs" test -d "$tree.old/src/runs/20261224-101500"
check "  and lays out a new one" test "$(cat "$tree/.ga-launcher-demo")" = "ga-launcher $version" -a ! -e "$tree/src/runs"
check "a second --fresh moves it to the next free name" exits_with 0 demo_as_guest "$home" --fresh
check "  and says so" said "to $tree.old-2."
check "  keeping the first" test -d "$tree.old/src/runs/20261224-101500"
mkdir "$home/mine" && echo keep >"$home/mine/notes"
check "the demo refuses a directory of the user's" exits_with 1 demo_as_guest "$home" "$home/mine"
check "  and names the command that would move it aside" said "ga-launcher-demo --fresh $home/mine moves it aside"

# What the demo says in plan-only mode for each of ssh's failures, a row a case, its fields separated by ^:
# what ssh says and its status, the guest's ~/.ssh (none, a key of theirs, or that key among the accepted ones
# too), the advice, and what must not be said.
while IFS='^' read -r case ssh_says ssh_status keys advice wrong; do
    home=$scratch/plan-only/$case
    mkdir -p "$home"
    if [ "$keys" != none ]; then
        mkdir -m 0700 "$home/.ssh"
        echo "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGuest guest@here" >"$home/.ssh/id_ed25519.pub"
        [ "$keys" != accepted ] || cp "$home/.ssh/id_ed25519.pub" "$home/.ssh/authorized_keys"
    fi
    export SSH_SAYS=$ssh_says SSH_STATUS=$ssh_status
    check "the demo in plan-only mode, $case" exits_with 0 demo_as_guest "$home"
    check "  gives ssh's words" said "localhost true failed ($(printf '%b' "$ssh_says" | tr -d '\r' | tail -n 1)): the demo opens in plan-only mode"
    check "  and what to do" said "To run the demo on this computer: $advice"
    [ -z "$wrong" ] || check "  and not: $wrong" not_said "$wrong"
done <<'CASES'
with no SSH server^ssh: connect to host localhost port 22: Connection refused\r\n^255^none^no SSH server answers on localhost: install and start one (Debian: sudo apt-get install openssh-server)^known_hosts
with no key at all^root@localhost: Permission denied (publickey).\r\n^255^none^localhost accepted no key of yours, and you have none: make one with ssh-keygen -t ed25519, then add it to the keys that localhost accepts: cat ~/.ssh/id_ed25519.pub >>~/.ssh/authorized_keys^
with a key not accepted^root@localhost: Permission denied (publickey).\r\n^255^key^localhost accepted no key of yours: add yours to the keys that it accepts: cat ~/.ssh/id_ed25519.pub >>~/.ssh/authorized_keys^ssh-keygen
with an accepted key refused^root@localhost: Permission denied (publickey).\r\n^255^accepted^your key ~/.ssh/id_ed25519.pub is in ~/.ssh/authorized_keys, but localhost refused it: check that ~, ~/.ssh and the file are writable by you alone^cat ~/.ssh
with an unknown host key^No ED25519 host key is known for localhost and you have requested strict checking.\r\nHost key verification failed.\r\n^255^none^localhost's host key is not in ~/.ssh/known_hosts: ssh-keyscan -t ed25519 localhost | ssh-keygen -l -f - shows its fingerprint; check that it is this computer's own (ssh-keygen -l -f /etc/ssh/ssh_host_ed25519_key.pub), then accept it with ssh -o StrictHostKeyChecking=accept-new localhost true^
with a changed host key^@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\nHost key verification failed.\r\n^255^none^localhost's host key is not the one that ~/.ssh/known_hosts holds for it: find out why^accept
with no ssh client^sh: 1: ssh: not found\n^127^none^the OpenSSH client is missing: sudo apt-get install openssh-client^
with another failure^kex_exchange_identification: read: Connection reset by peer\r\n^255^none^ssh localhost needs an SSH server running here (Debian: openssh-server), a key of yours in ~/.ssh/authorized_keys, and localhost's host key in ~/.ssh/known_hosts^
CASES
unset SSH_SAYS SSH_STATUS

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
check "  in ~/ga-launcher-demo, which was an empty directory" said "The demo is laid out in /root/ga-launcher-demo;"
check "  and says that it launches" said "ssh localhost works without a prompt"
check "  Start started the slave on localhost" said "localhost: started 1 slave"
check "  and the master" said "on 1 of 1 machine and the master"
check "  closing the window left no process of the run" test ! -s "$scratch/left"
[ ! -s "$scratch/left" ] || ps -o pid,args -p "$(paste -s -d, "$scratch/left")"

# ssh's own words about a host key, through the engine: one not known yet, and one that changed.
check "a launch to a machine whose host key is not known here" exits_with 0 with_own_ssh \
    sh -c ': >"$HOME/.ssh/known_hosts" && cd "$1/work" && timeout 60 ga-launcher' sh "$experiment"
check "  gives the command that accepts it, once checked" said "localhost: not started: host key unknown: check the machine's key, then accept it once with ssh -o StrictHostKeyChecking=accept-new localhost true"
check "a launch to a machine whose host key changed" exits_with 0 with_own_ssh \
    sh -c 'printf "localhost %s\n" "$(cut -d" " -f1,2 "$2")" >"$HOME/.ssh/known_hosts" && cd "$1/work" &&
        timeout 60 ga-launcher' sh "$experiment" "$scratch/ssh/client_key.pub"
check "  says to find out why" said "localhost: not started: host key changed: it is not the one that known_hosts holds for the machine; find out why"
check "  and never to accept it" not_said "accept"

check "the new experiment's example slave runs on localhost" \
    exits_with 0 with_own_ssh sh -c 'cd "$1/work" && timeout 60 ga-launcher && sleep 1 &&
        cat "$1"/src/runs/*/machines/localhost/logs/slave-1.log && cd ../src && ./stop_universal.sh --all' \
    sh "$experiment"
check "  and prints its GA_* values" said "example slave 1 of 1 on localhost, run "
check "  the stop leaves nothing" test ! -s "$scratch/left"
exit "$failed"
