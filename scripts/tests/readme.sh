#!/usr/bin/env bash
# The README against what the scripts print: the sample closing line of scripts/test has the
# form that scripts/test prints, worked out here from stage logs made for the purpose.
# Arguments: the top of the source tree.
set -uo pipefail
cd "$1"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Stage logs as the stages write them: ctest's last count, and libFuzzer's executions per target.
echo "100% tests passed, 0 tests failed out of 239" >"$work/plain.log"
printf '%s\n' "90% tests passed, 1 tests failed out of 10" \
    "100% tests passed, 0 tests failed out of 107" >"$work/tsan.log"
echo "100% tests passed, 0 tests failed out of 237" >"$work/asan.log"
printf 'stat::number_of_executed_units: %s\n' 1000000 700000 650000 400000 >"$work/fuzz.log"
printed=$(scripts/test --summary "$work")
want="all stages passed: format clean, 239 tests, 107 under TSan, 237 under ASan+UBSan, fuzz 2.8M runs (4 targets)"
[ "$printed" = "$want" ] || fail "scripts/test --summary printed '$printed', not '$want'"
printf 'stat::number_of_executed_units: %s\n' 950 >"$work/fuzz.log"
printed_small=$(scripts/test --summary "$work")
[[ "$printed_small" == *"fuzz 950 runs (1 target)" ]] || fail "one target of 950 runs: '$printed_small'"

# The README's sample: the line of the first text block after it speaks of the closing line.
sample=$(awk '/sums up every stage/ { s = 1 } s && /^```text$/ { t = 1; next }
    t && /^```$/ { exit } t { print }' README.md)
[ -n "$sample" ] || fail "the README shows no closing line of scripts/test"
# The form: every figure a number (with its k or M), the rest word for word.
form() { sed -E 's/[0-9]+(\.[0-9]+)?[kM]?/N/g' <<<"$1"; }
[ "$(form "$sample")" = "$(form "$printed")" ] ||
    fail "the README's closing line '$sample' is not of the form scripts/test prints: '$printed'"

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "the README agrees with what the scripts print"
