#!/usr/bin/env bash
# Drives drtool's bash completion as a user does: an interactive bash with bash-completion on a
# terminal of tmux's, the completion sourced, keys typed, and what the terminal then shows
# read back. Tab twice lists an option's fixed values; a Tab completes one of them; the fields
# of the catalogue in use (given, or found beside the recording) list and complete alike.
# Arguments: the drtool program and the completion file.
set -euo pipefail
case "${1-}" in
-h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; echo "usage: packaging/completion_terminal_test.sh DRTOOL COMPLETION"; exit 0 ;;
esac
if [ $# -ne 2 ]; then
  echo "packaging/completion_terminal_test.sh: usage: packaging/completion_terminal_test.sh DRTOOL COMPLETION (--help)" >&2
  exit 2
fi
drtool=$(realpath "$1") completion=$(realpath "$2")
fail() { echo "completion_terminal_test: $*" >&2; exit 1; }
[ -f /usr/share/bash-completion/bash_completion ] || fail "bash-completion is not installed"
work=$(mktemp -d)
socket=$work/tmux
trap 'tmux -S "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/recs" "$work/beside/Record_Data"
touch "$work/recs/a.db" "$work/beside/Record_Data/c.db"
printf '%s' '{"messages":[{"command":"0x2001","name":"OwnShip","fields":[{"name":"pos.lat","offset":8,"type":"f64"},{"name":"pos.alt","offset":24,"type":"f32"}]},{"name":"Eye","command":"0x5002","fields":[{"name":"arrEye[1]","offset":4,"type":"f32"}]}]}' >"$work/cat.json"
printf '%s' '{"catalogue":2,"messages":[{"command":"0x1002","name":"Instructor","size":8,"fields":[{"name":"action","offset":0,"type":"i32"},{"name":"dValue","offset":4,"type":"f32"}]}]}' >"$work/beside/Record_Data/catalogue.json"

# A clean interactive bash: no user's files, readline's defaults, a prompt to wait for.
cat >"$work/rc" <<EOF
source /usr/share/bash-completion/bash_completion
source '$completion'
PS1='ready\$ '
EOF
tmux -S "$socket" -f /dev/null new-session -d -x 200 -y 40 \
  env -i HOME="$work" TERM=xterm PATH="$(dirname "$drtool"):/usr/bin:/bin" INPUTRC=/dev/null \
  bash --noprofile --rcfile "$work/rc" -i

# The terminal's text, each line's spaces squeezed and trailing ones dropped.
screen() { tmux -S "$socket" capture-pane -p -J | sed 's/  */ /g; s/ *$//' | sed '/^$/d'; }
# Waits, up to 10 s, until the screen is $1 exactly.
wait_for() {
  local i
  for ((i = 0; i < 200; ++i)); do
    [ "$(screen)" = "$1" ] && return 0
    sleep 0.05
  done
  fail "after typing '$2' the terminal shows:
$(screen)
not:
$1"
}
wait_for 'ready$' "nothing"
# Each case: the text typed, the Tabs pressed after it, and what the terminal then shows; the
# line is then wiped (Ctrl-U) and the screen cleared (Ctrl-L).
while IFS='|' read -r typed tabs want; do
  keys=()
  for ((i = 0; i < tabs; ++i)); do keys+=(Tab); done
  tmux -S "$socket" send-keys -l "$typed"
  tmux -S "$socket" send-keys "${keys[@]}"
  wait_for "$(printf '%b' "$want")" "$typed + $tabs Tab"
  tmux -S "$socket" send-keys C-u C-l
  wait_for 'ready$' "Ctrl-U Ctrl-L"
done <<CASES
drtool export --format |2|ready\$ drtool export --format\ncsv jsonl pcap\nready\$ drtool export --format
drtool export --format j|1|ready\$ drtool export --format jsonl
drtool catalogue x.h --text |2|ready\$ drtool catalogue x.h --text\ngbk utf-8\nready\$ drtool catalogue x.h --text
drtool plot $work/recs/a.db --catalogue $work/cat.json --field |2|ready\$ drtool plot $work/recs/a.db --catalogue $work/cat.json --field\nEye.arrEye[1] OwnShip.pos.alt OwnShip.pos.lat\nready\$ drtool plot $work/recs/a.db --catalogue $work/cat.json --field
drtool plot $work/recs/a.db --catalogue $work/cat.json --field O|1|ready\$ drtool plot $work/recs/a.db --catalogue $work/cat.json --field OwnShip.pos.
drtool plot $work/recs/a.db --catalogue $work/cat.json --field OwnShip.pos.a|1|ready\$ drtool plot $work/recs/a.db --catalogue $work/cat.json --field OwnShip.pos.alt
drtool plot $work/beside/Record_Data/c.db --field I|1|ready\$ drtool plot $work/beside/Record_Data/c.db --field Instructor.
CASES
echo "completion_terminal_test: the terminal shows what each Tab completes"
