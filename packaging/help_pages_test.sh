#!/usr/bin/env bash
# Checks drtool's manual pages and bash completion against the program's own verb list and
# options: every verb has its page, each page names every option its --help names, the main
# page points at every verb's page, and the completion offers the verbs, a verb's options,
# any file after an option that takes a value, and recordings (*.db and folders) elsewhere.
# Arguments: the drtool program, the manual's folder (holding man1/), and the completion file,
# or "installed" for the one bash-completion loads by the command's name.
set -euo pipefail
case "${1-}" in
-h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; echo "usage: packaging/help_pages_test.sh DRTOOL MANDIR COMPLETION|installed"; exit 0 ;;
esac
if [ $# -ne 3 ]; then
  echo "packaging/help_pages_test.sh: usage: packaging/help_pages_test.sh DRTOOL MANDIR COMPLETION|installed (--help)" >&2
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
mkdir -p "$work/recs/sub" "$work/beside/Record_Data"
touch "$work/recs/a.db" "$work/recs/b.txt" "$work/beside/Record_Data/c.db"
# Catalogues for --field: one on a single line, the message's name after its fields, with a
# name that is no field name (and would run a command if taken as shell words); one as
# drtool catalogue writes them, found beside a recording; one that DRTOOL_CATALOGUE names.
printf '%s' '{"messages":[{"fields":[{"offset":8,"type":"f64","name":"pos.lat"},{"name":"pos.alt","type":"f32","offset":24,"enum":{"name":"no"}},{"name":"$(touch '"$work"'/ran)","offset":0,"type":"u8"}],"command":"0x2001","name":"Own\u0053hip"},{"name":"Eye","command":"0x5002","fields":[{"name":"arrEye[1]","offset":4,"type":"f32"}]}]}' >"$work/cat.json"
printf '%s\n' '{' '  "catalogue": 2,' '  "messages": [' \
  '    {"command": "0x1002", "name": "Instructor", "size": 8, "fields": [' \
  '      {"name":"action","offset":0,"type":"i32"},' '      {"name":"dValue","offset":4,"type":"f32"}' \
  '    ]}' '  ]' '}' >"$work/beside/Record_Data/catalogue.json"
printf '%s' '{"messages":[{"command":"0x7","name":"Env","fields":[{"name":"n","offset":0,"type":"u8"}]}]}' >"$work/env.json"
# Bookmarks as drtool replay --bookmarks writes them.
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
drtool export $work/recs/a.db --format||csv jsonl pcap
drtool export --format|j|jsonl
drtool export --format =|c|csv
drtool timeline --format|p|pcap
drtool export --kinds|udp-|udp-in udp-out udp-view
drtool replay --kinds|tcp-in,udp-|tcp-in,udp-in tcp-in,udp-out tcp-in,udp-view
drtool plot --kinds|tcp-in,udp-in,t|tcp-in,udp-in,tcp-in tcp-in,udp-in,tcp-out
drtool catalogue x.h --text||gbk utf-8
drtool catalogue x.h --endian|b|big
drtool delivery a.db b.db --pair|udp-o|udp-out:
drtool delivery a.db b.db --pair|udp-out:udp-i|udp-out:udp-in
drtool delivery a.db b.db --pair|tcp-out:tcp-in,udp-out:|tcp-out:tcp-in,udp-out:tcp-in tcp-out:tcp-in,udp-out:tcp-out tcp-out:tcp-in,udp-out:udp-in tcp-out:tcp-in,udp-out:udp-out tcp-out:tcp-in,udp-out:udp-view
drtool delivery a.db b.db --pair udp-out :|udp-v|udp-view
drtool delivery a.db b.db --pair udp-out|:|tcp-in tcp-out udp-in udp-out udp-view
drtool plot $work/recs/a.db --catalogue $work/cat.json --field||Eye.arrEye[1] OwnShip.pos.alt OwnShip.pos.lat
drtool plot $work/recs/a.db --catalogue $work/cat.json --field|OwnShip.pos.a|OwnShip.pos.alt
drtool report $work/recs/a.db --catalogue=$work/cat.json --field|E|Eye.arrEye[1]
drtool plot $work/beside/Record_Data/c.db -o x.svg --field||Instructor.action Instructor.dValue
drtool plot $work/recs/a.db --field||
drtool replay a.db --bookmarks $work/marks.json --from|b|bookmark:one bookmark:two
drtool replay a.db --bookmarks $work/marks.json --from|bookmark:t|bookmark:two
drtool replay a.db --bookmarks $work/marks.json --from bookmark :|t|two
drtool replay a.db --bookmarks $work/marks.json --from bookmark|:|one two
drtool replay a.db --from|b|
CASES
[ ! -e "$work/ran" ] || fail "a field name from a catalogue ran as a command"
# DRTOOL_CATALOGUE, when no --catalogue is given.
got=$(DRTOOL_CATALOGUE="$work/none.json:$work/env.json" complete_words drtool plot "$work/recs/a.db" --field "")
[ "$got" = "Env.n" ] || fail "completing --field with DRTOOL_CATALOGUE gave '$got', not 'Env.n'"
echo "help_pages_test: $(wc -w <<<"$verbs") verbs: pages and completion agree with --help"
