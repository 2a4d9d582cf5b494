# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Runs here, sourced by every program of launch/ and by the ssh engine's job: what the scripts say, and
# quoting, for the user and for a shell.

program=${0##*/}

fail() { # message [exit-status]
    printf '%s: %s\n' "$program" "$1" >&2
    exit "${2:-2}"
}

# A program's first look at its arguments: with --help among them, it prints the program's help (the function
# named) and ends with 0; with an option that the program does not take, it says so with the usage and ends
# with 2. An option is an argument that starts with "-", as no run id or machine name does.
answer_options() { # help-function usage option... -- argument...
    local help=$1 usage=$2 argument options=' '
    shift 2
    while [ "$1" != -- ]; do
        options+="$1 "
        shift
    done
    shift
    for argument; do
        if [ "$argument" = --help ]; then
            "$help"
            exit 0
        fi
    done
    for argument; do
        if [[ $argument == -* && $options != *" $argument "* ]]; then
            printf '%s: unknown option %s\n%s\n' "$program" "$(shown "$argument")" "$usage" >&2
            exit 2
        fi
    done
}

# "1 slave", "2 slaves", "2 processes".
counted() { # number noun
    if [ "$1" -eq 1 ]; then
        printf '%s %s' "$1" "$2"
    elif [[ $2 == *s ]]; then
        printf '%s %ses' "$1" "$2"
    else
        printf '%s %ss' "$1" "$2"
    fi
}

# " (2 tries)" after a machine's line when it took more than one, else nothing.
tries_note() { # tries
    [ "$1" -le 1 ] || printf ' (%s tries)' "$1"
}

# The text as one word for a POSIX shell: between single quotes, each of its own single quotes as '\''.
sh_quote() { # text
    local quoted
    sh_quote_into quoted "$1"
    printf '%s' "$quoted"
}

# The same, into the variable named, without the subshell of a command substitution.
sh_quote_into() { # variable text
    printf -v "$1" "'%s'" "${2//\'/\'\\\'\'}"
}

# A value as a message quotes it, once: between single quotes, or with its control bytes written as escapes
# ($'...').
quoted() { # text
    local LC_ALL=C
    if [[ $1 =~ [[:cntrl:]] ]]; then printf '%q' "$1"; else sh_quote "$1"; fi
}

# A name as a message shows it: as it is when it holds no more than a name does, else quoted.
shown() { # text
    local LC_ALL=C
    if [[ $1 =~ ^[A-Za-z0-9._@:%-]+$ ]]; then printf '%s' "$1"; else quoted "$1"; fi
}
