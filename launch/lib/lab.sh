# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2034,SC2154 # shares its variables with the other modules
# Runs here, sourced by machines_universal.sh: how every machine of the lab is, through the engine that the
# settings choose. With ssh, every machine is asked (remote/lab.sh), all at once, each bounded by
# CONNECT_TIMEOUT; under Slurm, scontrol is, once. A machine's line is printed as soon as its
# answer is in: "MACHINE STATE DETAIL CPUS LOAD MEMORY_KIB AVAILABLE_KIB USERS SLAVES", where STATE is up, down
# (refused, unknown, not a machine name: DETAIL says why) or silent (no answer within CONNECT_TIMEOUT).

# The machines of a machine list, each once, in their order, read as the launcher reads machines.txt: a
# line's machines follow its first ":", separated by ";", with "//" starting a comment and every blank
# removed.
machine_list_into() { # array file
    local -n list_names=$1
    local LC_ALL=C line name names
    local -A seen=()
    list_names=()
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%%//*}
        line=${line// /}
        [[ $line == *:* ]] || continue
        IFS=';' read -r -a names <<<"${line#*:}"
        for name in "${names[@]}"; do
            if [ -z "$name" ] || [ -n "${seen[$name]:-}" ]; then continue; fi
            seen[$name]=1
            list_names+=("$name")
        done
    done <"$2"
}

# The record of every active run of the experiment, one a line.
active_runs() {
    local run
    for run in $(recorded_runs); do
        if [ -s "$runs_directory/$run/arguments" ] && run_is_active "$runs_directory/$run"; then
            printf '%s\n' "$runs_directory/$run"
        fi
    done
}

# The slaves of the experiment's active runs, as the runs recorded them on each machine: the record's line of
# every start ("INDEX ID START ATTEMPT BOOT"), one a line, by machine in the array named.
held_slaves_into() { # associative-array
    local -n held_of=$1
    local directory machine slaves
    held_of=()
    while IFS= read -r directory; do
        while IFS= read -r machine; do
            recorded_slaves_into slaves "$directory" "$machine"
            [ ${#slaves[@]} -eq 0 ] || held_of["$machine"]+=$(printf '%s\n' "${slaves[@]}")$'\n'
        done <"$directory/machine-list"
    done < <(active_runs)
}

# A machine's line, as a line of --tsv or for a reader.
print_machine() { # machine state detail [cpus load memory available users slaves]
    local machine=$1 state=$2 detail=$3 cpus=${4:-} load=${5:-} memory=${6:-} available=${7:-} users=${8:-}
    local slaves=${9:-} parts=()
    if [ "$tsv" = yes ]; then
        tsv_line "$machine" "$state" "$detail" "$cpus" "$load" "$memory" "$available" "$users" "$slaves"
        return
    fi
    if [ "$state" != up ]; then
        printf '%s: %s: %s\n' "$(shown "$machine")" "$state" "$detail"
        return
    fi
    [ -z "$load" ] || parts+=("load $load${cpus:+ of $(counted "$cpus" CPU)}")
    [ -z "$available" ] || [ -z "$memory" ] ||
        parts+=("$(awk -v a="$available" -v m="$memory" 'BEGIN { printf "%.1f of %.1f GiB free", a / 1048576, m / 1048576 }')")
    [ -z "$users" ] || parts+=("$(counted "$users" user) logged in")
    [ -z "$slaves" ] || parts+=("$(counted "$slaves" slave) of this experiment")
    local said=''
    [ ${#parts[@]} -eq 0 ] || printf -v said ', %s' "${parts[@]}"
    printf '%s: up%s%s\n' "$(shown "$machine")" "${detail:+ ($detail)}" "${said:+: ${said#, }}"
}

# A machine's line, once its ssh has ended with the status given: from remote/lab.sh's answer in NAME.answer
# of the answers directory, or from what ssh said in NAME.ssh; status 1 when it is not up.
print_ssh_answer() { # answers-directory machine ssh-status
    local line word='' cpus load memory available users slaves done='' reason value
    # What is not its answer (a login shell's greeting, say) is left alone.
    while IFS= read -r line; do
        case $line in
            'ga-lab '*) read -r word cpus load memory available users slaves <<<"$line" ;;
            ga-done) done=yes ;;
        esac
    done <"$1/$2.answer" 2>/dev/null
    if [ "$3" -eq 0 ] && [ -n "$done" ] && [ "$word" = ga-lab ]; then
        for value in cpus load memory available users slaves; do [ "${!value}" != - ] || printf -v "$value" ''; done
        print_machine "$2" up '' "$cpus" "$load" "$memory" "$available" "$users" "$slaves"
        return 0
    fi
    if [ "$3" -eq 124 ]; then
        print_machine "$2" silent "no answer within CONNECT_TIMEOUT ($CONNECT_TIMEOUT s)"
    elif [ "$3" -eq 255 ]; then
        reason=$(ssh_failure "$3" "$1/$2.ssh")
        if [[ $reason == "no answer within"* ]]; then
            print_machine "$2" silent "$reason"
        else
            print_machine "$2" down "$reason"
        fi
    else
        print_machine "$2" down "its shell ended with status $3 before it answered"
    fi
    return 1
}

# Every machine over ssh, all at once: a query is one short connection each, and a machine that is silent
# must not wait for its turn. Each query, connection and answer, is bounded by CONNECT_TIMEOUT from its
# start, so that the last answer comes within CONNECT_TIMEOUT however busy this computer is. Each line is
# printed as its ssh ends; status 1 when any machine is not up.
ask_lab_over_ssh() { # answers-directory machine...
    local answers=$1 machine prelude lab_script finished pid ended status=0 gate gate_writer
    local -A held=() asking=()
    shift
    held_slaves_into held
    set_ssh_command
    remote_script_into lab_script -- proc lab
    # Every query waits at a gate until all are made, so that none starts its CONNECT_TIMEOUT while this
    # computer is still busy making the others: the gate is a pipe that this shell alone writes, and it opens
    # for all at once when this shell closes it, and they read its end.
    mkfifo "$answers/gate" || fail "cannot make $answers/gate" 1
    # shellcheck disable=SC2094 # one FIFO: its writer, then its reader
    exec {gate_writer}<>"$answers/gate" {gate}<"$answers/gate"
    for machine; do
        if ! engine_takes_name "$machine"; then
            print_machine "$machine" down "$name_problem"
            status=1
            continue
        fi
        remote_script_into prelude "groups=${held[$machine]:-}" --
        {
            exec {gate_writer}>&-
            read -r -u "$gate" _
            exec timeout "$CONNECT_TIMEOUT" "${ssh_command[@]}" -- "$machine" 'exec sh -s' \
                >"$answers/$machine.answer" 2>"$answers/$machine.ssh" <<<"$prelude$lab_script" {gate}<&-
        } &
        asking[$!]=$machine
    done
    exec {gate_writer}>&- {gate}<&-
    # wait -n reports only a job that ends while it waits: one that ended before is found by its id.
    while [ ${#asking[@]} -gt 0 ]; do
        finished=''
        wait -n -p finished "${!asking[@]}"
        ended=$?
        if [ -z "$finished" ]; then
            for pid in "${!asking[@]}"; do
                if ! kill -0 "$pid" 2>/dev/null; then
                    finished=$pid
                    wait "$pid"
                    ended=$?
                    break
                fi
            done
            [ -n "$finished" ] || continue
        fi
        print_ssh_answer "$answers" "${asking[$finished]}" "$ended" || status=1
        unset "asking[$finished]"
    done
    return "$status"
}

# Every node, from one scontrol: its state, CPUs, CPU load and free memory (no users: the nodes are not
# logged in to), and the slaves of the experiment's active runs running or waiting there, as the status
# poll tells them. Status 1 when any is not up.
ask_lab_under_slurm() { # answers-directory node...
    local answers=$1 listing line node run_answers directory state cpus load memory free count status=0
    local -A line_of=() held=()
    shift
    if ! slurm_into listing "$answers/scontrol.log" scontrol -o show node; then
        for node; do print_machine "$node" down "$slurm_said"; done
        return 1
    fi
    while IFS= read -r line; do
        [[ $line =~ ^NodeName=([^ ]+) ]] && line_of[${BASH_REMATCH[1]}]=$line
    done <<<"$listing"
    while IFS= read -r directory; do
        run_answers=$answers/${directory##*/}
        mkdir -p "$run_answers"
        while read -r node count; do
            held[$node]=$((${held[$node]:-0} + count))
        done < <(
            load_recorded_settings "$directory" >/dev/null && engine_ask_machines "$directory" "$run_answers"
            while IFS= read -r node; do
                read_state_answer "$run_answers/$node.answer"
                count=0
                for line in "${state_rows[@]}"; do
                    [[ $line != *$'\x1f'running$'\x1f'* && $line != *$'\x1f'waiting$'\x1f'* ]] || count=$((count + 1))
                done
                printf '%s %s\n' "$node" "$count"
            done <"$directory/machine-list"
        )
    done < <(active_runs)
    for node; do
        line=${line_of[$node]:-}
        if ! engine_takes_name "$node"; then
            print_machine "$node" down "$name_problem"
            status=1
        elif ! node_problem_of "$node" "$line" ''; then
            print_machine "$node" down "$node_problem"
            status=1
        else
            state='' cpus='' load='' memory='' free=''
            [[ $line =~ (^| )State=([^ ]*) ]] && state=${BASH_REMATCH[2]}
            [[ $line =~ (^| )CPUTot=([0-9]+) ]] && cpus=${BASH_REMATCH[2]}
            [[ $line =~ (^| )CPULoad=([0-9]+(\.[0-9]+)?) ]] && load=${BASH_REMATCH[2]}
            [[ $line =~ (^| )RealMemory=([0-9]+) ]] && memory=$((BASH_REMATCH[2] * 1024))
            [[ $line =~ (^| )FreeMem=([0-9]+) ]] && free=$((BASH_REMATCH[2] * 1024))
            print_machine "$node" up "Slurm: State=$state" "$cpus" "$load" "$memory" "$free" '' "${held[$node]:-0}"
        fi
    done
    return "$status"
}

# Every machine, through the engine.
ask_lab() { # answers-directory machine...
    case $ENGINE in
        slurm) ask_lab_under_slurm "$@" ;;
        *) ask_lab_over_ssh "$@" ;;
    esac
}
