# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh
# POSIX sh, the state query of a run's slaves: on a machine (the ssh engine), or here for the nodes of the
# Slurm engine, whose REMOTE_DIRECTORY is shared; after a prelude (or an environment) that sets logs (the
# machine's LOGS), groups (what the launch here recorded for the machine, "INDEX ID START [ATTEMPT BOOT]" lines)
# and, under Slurm, job_alive (yes or no: whether the engine's job that holds the slaves still runs), and after
# remote/proc.sh and remote/record.sh. For the latest attempt of every slave that the
# machine's record holds it prints "ga-slave INDEX ID START ATTEMPT BOOT" and "ga-state INDEX STATE STATUS
# SECONDS [DETAIL]" (report_slaves, in remote/record.sh), after "ga-answering" at once, which tells a machine
# that answers from one that is silent; then "ga-done". It only reads.
echo "ga-answering"
report_slaves
echo "ga-done"
