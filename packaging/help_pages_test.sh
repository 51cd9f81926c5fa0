#!/usr/bin/env bash
# Checks drtool's manual pages and bash completion against the program's own verb list and
# options: every verb has its page, each page names every option its --help names, the main
# page points at every verb's page, and the completion offers the verbs, a verb's options,
# any file after an option that takes a value, and recordings (*.db and folders) elsewhere.
# Arguments: the drtool program, the manual's folder (holding man1/), and the completion file,
# or "installed" for the one bash-completion loads by the command's name.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: help_pages_test.sh DRTOOL MANDIR COMPLETION|installed" >&2
  exit 2
fi
drtool=$1 mandir=$2 completion=$3
fail() { echo "help_pages_test: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The option names of a --help text: "-o,--output TEXT" gives -o and --output.
options_of() {
  awk '/^Options:/ { s = 1; next } s && /^[^ ]/ { s = 0 } s && $1 ~ /^-/ {
    n = split($1, names, ","); for (i = 1; i <= n; ++i) print names[i] }'
}
verbs=$("$drtool" --help | awk '/^Subcommands:/ { s = 1; next } s && /^$/ { exit } s { print $1 }')
[ -n "$verbs" ] || fail "$drtool --help names no verb"
page() { MANWIDTH=1000 man -M "$mandir" "$1" 2>&1; }

main_page=$(page drtool)
for verb in $verbs; do
  text=$(page "drtool-$verb") || fail "no page drtool-$verb(1): $text"
  grep -q "^ *drtool $verb \[OPTIONS\]" <<<"$text" || fail "drtool-$verb(1) has no synopsis"
  for option in $("$drtool" "$verb" --help | options_of); do
    grep -q -- "^ *$option\b\|,$option\b" <<<"$text" || fail "drtool-$verb(1) lacks $option"
  done
  grep -q "drtool-$verb(1)" <<<"$main_page" || fail "drtool(1) does not point at drtool-$verb(1)"
done
grep -q -- "--version" <<<"$main_page" || fail "drtool(1) lacks --version"

# What the completion offers for the words of a command line, the last one being completed.
mkdir -p "$work/recs/sub"
touch "$work/recs/a.db" "$work/recs/b.txt"
printf '{\n  "bookmarks": [\n    {\n      "at": "2026-12-22T10:00:00.000",\n      "text": "one"\n    },\n    {\n      "at": "2026-12-22T10:00:01.000",\n      "text": "two"\n    }\n  ]\n}\n' >"$work/marks.json"
complete_words() {
  bash -c 'if [ "$0" = installed ]; then
      source /usr/share/bash-completion/bash_completion
      _completion_loader drtool
    else
      source "$0"
    fi
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _drtool
    printf "%s\n" "${COMPREPLY[@]}" | sort | xargs' "$completion" "$@"
}
sorted() { printf '%s\n' "$@" | sort | xargs; }
# shellcheck disable=SC2086
all_verbs=$(sorted $verbs)
export_all=$(sorted $("$drtool" export --help | options_of))
export_c=$(sorted $("$drtool" export --help | options_of | grep '^--c'))
# Each case: the words before the one being completed | that word | what is offered.
while IFS='|' read -r words current want; do
  # shellcheck disable=SC2086
  got=$(complete_words $words "$current")
  [ "$got" = "$want" ] || fail "completing '$words $current' gave '$got', not '$want'"
done <<CASES
drtool||$all_verbs
drtool|ex|export
drtool|--|--help --version
drtool export|-|$export_all
drtool export|--c|$export_c
drtool export|$work/recs/|$work/recs/a.db $work/recs/sub
drtool export -o|$work/recs/|$work/recs/a.db $work/recs/b.txt $work/recs/sub
drtool export --output|$work/recs/|$work/recs/a.db $work/recs/b.txt $work/recs/sub
drtool export --format csv|$work/recs/a|$work/recs/a.db
drtool replay a.db --bookmarks $work/marks.json --from|b|bookmark:one bookmark:two
drtool replay a.db --bookmarks $work/marks.json --from|bookmark:t|bookmark:two
drtool replay a.db --from|b|
CASES
echo "help_pages_test: $(wc -w <<<"$verbs") verbs: pages and completion agree with --help"
