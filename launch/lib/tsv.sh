# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Runs here: the lines of a --tsv output, whose fields are separated by tabs, with a tab, line feed,
# backslash or other control byte in a field written as \t, \n, \\ or \xHH.

# A whole --tsv line of the fields, in one write, so that the lines of jobs that print at once do not mix.
tsv_line() { # field...
    local LC_ALL=C field line='' separator='' escaped character index code
    for field in "$@"; do
        if [[ $field =~ [[:cntrl:]\\] ]]; then
            escaped=''
            for ((index = 0; index < ${#field}; index++)); do
                character=${field:index:1}
                case $character in
                    "\\") escaped+="\\\\" ;;
                    $'\t') escaped+='\t' ;;
                    $'\n') escaped+='\n' ;;
                    [[:cntrl:]])
                        printf -v code '\\x%02X' "'$character"
                        escaped+=$code ;;
                    *) escaped+=$character ;;
                esac
            done
            field=$escaped
        fi
        line+=$separator$field
        separator=$'\t'
    done
    printf '%s\n' "$line"
}
