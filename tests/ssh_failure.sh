#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What the ssh engine makes of a failed ssh, as every script says it (a machine's verdict, a stop's or a
# collect's line):
#   tests/ssh_failure.sh LAUNCH_DIR
# calls the engine's reader of ssh's words on a table of what OpenSSH's client says, and checks the words, and
# for a host key the advice: the command that accepts a key not known yet (through SSH_CONFIG when the settings
# name one), and none for a key that changed. Prints a line per case; exits with 1 when one failed.
# shellcheck disable=SC2034 # CONNECT_TIMEOUT and SSH_CONFIG are the engine's settings, read by its functions
set -uo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 LAUNCH_DIR" >&2
    exit 2
fi
# shellcheck source=launch/lib/modules.sh
. "$1/lib/modules.sh"
# shellcheck source=launch/lib/engine_ssh.sh
. "$1/lib/engine_ssh.sh"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
CONNECT_TIMEOUT=10

changed='@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\nIT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\r\nOffending ED25519 key in /home/u/.ssh/known_hosts:3\r\n  remove with:\r\n  ssh-keygen -f "/home/u/.ssh/known_hosts" -R "lab3"\r\nHost key for lab3 has changed and you have requested strict checking.\r\nHost key verification failed.\r\n'
failed=0
# A case a row, its fields separated by ^: what ssh said (printf %b), the ssh_config of the settings, the machine,
# the words expected, and what must not be said.
while IFS='^' read -r case said config machine expected wrong; do
    printf '%b' "${said/@CHANGED@/$changed}" >"$log"
    SSH_CONFIG=$config
    verdict=$(ssh_failure 255 "$log" "$machine")
    if [ "$verdict" != "$expected" ]; then
        printf 'FAIL: %s\n  said:     %s\n  expected: %s\n' "$case" "$verdict" "$expected"
        failed=1
    elif [ -n "$wrong" ] && [[ $verdict == *"$wrong"* ]]; then
        printf 'FAIL: %s\n  said: %s\n  which holds: %s\n' "$case" "$verdict" "$wrong"
        failed=1
    else
        echo "ok: $case"
    fi
done <<'CASES'
a host key not known yet^Host key verification failed.\r\n^^lab3^host key unknown: check the machine's key, then accept it once with ssh -o StrictHostKeyChecking=accept-new lab3 true^
a host key not known yet, asked for strict checking^No ED25519 host key is known for lab3 and you have requested strict checking.\r\nHost key verification failed.\r\n^^lab3^host key unknown: check the machine's key, then accept it once with ssh -o StrictHostKeyChecking=accept-new lab3 true^
a host key not known yet, through the settings' ssh_config^Host key verification failed.\r\n^/home/u/lab/ssh_config^u@lab3^host key unknown: check the machine's key, then accept it once with ssh -F /home/u/lab/ssh_config -o StrictHostKeyChecking=accept-new u@lab3 true^
a host key not known yet, an ssh_config whose path has a blank^Host key verification failed.\r\n^/home/u/my lab/ssh_config^lab3^host key unknown: check the machine's key, then accept it once with ssh -F '/home/u/my lab/ssh_config' -o StrictHostKeyChecking=accept-new lab3 true^
a host key that changed^@CHANGED@^^lab3^host key changed: it is not the one that known_hosts holds for the machine; find out why before you trust the machine again^accept
a host key that changed, through the settings' ssh_config^@CHANGED@^/home/u/lab/ssh_config^lab3^host key changed: it is not the one that known_hosts holds for the machine; find out why before you trust the machine again^ssh_config
a revoked host key^@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n@       WARNING: REVOKED HOST KEY DETECTED!               @\r\nHost key verification failed.\r\n^^lab3^host key changed: it is not the one that known_hosts holds for the machine; find out why before you trust the machine again^accept
a host key accepted, then a refused login^Warning: Permanently added 'lab3' (ED25519) to the list of known hosts.\r\nu@lab3: Permission denied (publickey).\r\n^^lab3^login refused (no key accepted)^
no SSH server^ssh: connect to host lab3 port 22: Connection refused\r\n^^lab3^connection refused (no SSH server)^
no answer^ssh: connect to host lab3 port 22: Connection timed out\r\n^^lab3^no answer within CONNECT_TIMEOUT (10 s)^
a name that is not known^ssh: Could not resolve hostname lab3: Name or service not known\r\n^^lab3^unknown host name^
no route^ssh: connect to host lab3 port 22: No route to host\r\n^^lab3^unreachable (no route to the machine)^
another failure, in ssh's words^kex_exchange_identification: read: Connection reset by peer\r\n^^lab3^ssh: kex_exchange_identification: read: Connection reset by peer^
nothing said^^^lab3^ssh ended with status 255^
CASES
exit "$failed"
