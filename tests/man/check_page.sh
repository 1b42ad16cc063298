#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Keeps a man page (mdoc) in step with what it documents.
#
#   check_page.sh options PAGE PROGRAM [LIST_COMMAND]
#       Every option (-x, --long) and subcommand that `PROGRAM --help` lists,
#       and every option of those subcommands (`PROGRAM SUB --help`), must be
#       in the page (.Fl x, .Fl -long, .Cm sub).  Every option the page names
#       (.Fl, and the program's own command lines in its examples, "$ prog ...")
#       must be one the program has.  With LIST_COMMAND, the program's
#       commands are the first words of `PROGRAM LIST_COMMAND`, and the options
#       of `PROGRAM help CMD` for each of them are the program's too (a page
#       cannot document each of dispctl's commands, but may name their
#       options).
#   check_page.sh environment PAGE SOURCE PREFIX
#       The variables the page names (.Ev PREFIX...) are exactly those that
#       SOURCE reads with getenv, at least one.
#   check_page.sh lint PAGE
#       man(1) --warnings, as lintian runs it, and mandoc -T lint at warning
#       level say nothing about the page.
set -uo pipefail
export LC_ALL=C # one collation for sort and comm

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
finish() {
    if [ $failures -ne 0 ]; then
        echo "$1: $failures problem(s)"
        exit 1
    fi
    echo "$1: ok ($2)"
    exit 0
}

# The words after each `.Xx` macro call on the page's macro lines (Xx = Fl,
# Cm, Ev), up to the next macro; delimiters are skipped, as mdoc carries
# the macro on after them (".Fl h | -help" is -h and --help).
macro_words() {
    local page=$1 macro=$2
    awk -v macro="$macro" '
        /^\.\\"/ { next }
        /^\./ {
            sub(/^\./, "")
            taking = 0
            for (i = 1; i <= NF; i++) {
                w = $i
                if (w ~ /^[A-Z][a-z][a-z]?$/) { taking = (w == macro); continue }
                if (!taking || w ~ /^[][(),.;:|]$/) continue
                print w
            }
        }' "$page"
}

# The options an mdoc page names with .Fl: "Fl -json" is --json, "Fl v" -v.
page_flags() {
    macro_words "$1" Fl | sed 's/^/-/' | grep -E '^--?[a-z]' | sort -u
}

# Options in free text: a - or -- with a letter after it, at the start of a
# word (not "0x-hex", not "-16,8,720,480").
text_options() {
    grep -oE '(^|[][[:space:],(|])--?[a-z][-a-z0-9]*' | sed 's/^[^-]*//' | sort -u
}

# Subcommands a help text lists: the entries of a CLI11 "Subcommands:"
# section, and the literal word after the program's name in its usage lines
# ("dispctl list", "dispctl help COMMAND"; not "[OPTIONS] SUBCOMMAND").
help_subcommands() {
    local name=$1
    awk -v name="$name" '
        /^[A-Za-z ]*[Ss]ubcommands?:$/ { section = 1; next }
        section && /^$/ { section = 0 }
        section && /^  [a-z][-a-z0-9]*( |$)/ { print $1; next }
        /^( *[Uu]sage:)? +[^ ]+ / {
            for (i = 1; i <= NF; i++) {
                n = $i; sub(/.*\//, "", n)
                if (n == name) break
            }
            for (i++; i <= NF && $i ~ /^\[/; i++)
                while ($i !~ /\]$/ && i < NF) i++
            if (i <= NF && $i ~ /^[a-z][-a-z0-9]*$/) print $i
        }' | sort -u
}

check_options() {
    local page=$1 program=$2 list_command=${3:-}
    local name help subcommands required allowed named sub example_lines
    name=$(basename "$program")
    help=$("$program" --help) || fail "$name --help exited $?"
    [ -n "$help" ] || fail "$name --help printed nothing"
    subcommands=$(help_subcommands "$name" <<<"$help")
    required=$(text_options <<<"$help")
    for sub in $subcommands; do
        required+=$'\n'$("$program" "$sub" --help | text_options)
    done
    required=$(sort -u <<<"$required" | sed '/^$/d')
    allowed=$required
    if [ -n "$list_command" ]; then
        local commands
        commands=$("$program" "$list_command" | awk '{ print $1 }')
        [ -n "$commands" ] || fail "$name $list_command listed no command"
        allowed+=$'\n'$(for sub in $commands; do "$program" help "$sub"; done | text_options)
        allowed=$(sort -u <<<"$allowed" | sed '/^$/d')
    fi
    [ -n "$required" ] || fail "no option found in $name --help"

    named=$(page_flags "$page")
    for option in $(comm -23 <(echo "$required") <(echo "$named")); do
        fail "$name has $option (its --help lists it), the page does not name it with .Fl"
    done
    for sub in $(comm -23 <(echo "$subcommands") <(macro_words "$page" Cm | sort -u)); do
        fail "$name has the subcommand '$sub' (its --help lists it), the page does not name it with .Cm"
    done
    for option in $(comm -13 <(echo "$allowed") <(echo "$named")); do
        fail "the page names $option (.Fl), which $name does not have"
    done
    # The program's own command lines in the examples.
    example_lines=$(grep -E "^\\\$ $name( |$)" "$page")
    for option in $(comm -13 <(echo "$allowed") <(text_options <<<"$example_lines")); do
        fail "an example runs $name with $option, which $name does not have"
    done
    finish "$(basename "$page")" "$(wc -l <<<"$required") options and $(wc -w <<<"$subcommands") subcommands of $name --help documented, $(wc -l <<<"$named") named"
}

check_environment() {
    local page=$1 source=$2 prefix=$3 read named
    read=$(grep -oE "getenv\\(\"${prefix}[A-Z0-9_]*\"\\)" "$source" | sed -E 's/^getenv\("//; s/"\)$//' | sort -u)
    named=$(macro_words "$page" Ev | grep -E "^$prefix" | sort -u)
    [ -n "$read" ] || fail "$(basename "$source") reads no $prefix variable with getenv (has the source moved?)"
    for variable in $(comm -23 <(echo "$read") <(echo "$named")); do
        fail "$(basename "$source") reads $variable, the page does not name it with .Ev"
    done
    for variable in $(comm -13 <(echo "$read") <(echo "$named")); do
        fail "the page names $variable (.Ev), which $(basename "$source") does not read"
    done
    finish "$(basename "$page")" "$(tr '\n' ' ' <<<"$read")read by $(basename "$source"), named by the page"
}

check_lint() {
    local page=$1 said
    said=$(man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$said" ] || fail "man --warnings: $said"
    if command -v mandoc >/dev/null; then
        said=$(mandoc -T lint -W warning "$page" 2>&1)
        [ -z "$said" ] || fail "mandoc -T lint: $said"
    else
        fail "mandoc is not installed (./run test installs it)"
    fi
    finish "$(basename "$page")" "man --warnings and mandoc -T lint say nothing"
}

case ${1:-} in
    options) [ $# -ge 3 ] && check_options "${@:2}" ;;
    environment) [ $# -eq 4 ] && check_environment "${@:2}" ;;
    lint) [ $# -eq 2 ] && check_lint "$2" ;;
esac
echo "usage: check_page.sh options PAGE PROGRAM [LIST_COMMAND] | environment PAGE SOURCE PREFIX | lint PAGE" >&2
exit 2
