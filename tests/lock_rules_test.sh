#!/usr/bin/env bash
# Clang's thread-safety analysis sees the recorder's lock annotations: the example of
# lock_rules.cpp passes it, and each slip in it is refused with the analysis's own words.
# Arguments: clang++ and the recorder's source folder.
set -euo pipefail
clang=$1
recorder=$2
here=$(dirname "$0")
compile() {
    "$clang" -std=c++17 -fsyntax-only -Wthread-safety -Werror -I"$recorder" "$@" "$here/lock_rules.cpp"
}
compile -DFAULT=0 || { echo "lock_rules_test: the sound example is refused" >&2; exit 1; }
fails=0
while IFS='|' read -r fault words; do
    if out=$(compile -DFAULT="$fault" 2>&1); then
        echo "lock_rules_test: fault $fault passes the analysis" >&2
        fails=1
    elif ! grep -qF "$words" <<<"$out"; then
        echo "lock_rules_test: fault $fault refused, but not for '$words':" >&2
        echo "$out" >&2
        fails=1
    fi
done <<'CASES'
1|reading variable 'm_nTotal' requires holding mutex 'm_mutex'
2|calling function 'AddLocked' requires holding mutex 'm_mutex' exclusively
3|releasing mutex 'm_mutex' that was not held
4|cannot call function 'Add' while mutex 'm_mutex' is held
CASES
exit $fails
