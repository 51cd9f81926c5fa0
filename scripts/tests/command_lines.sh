#!/usr/bin/env bash
# The scripts' and the demo host's command lines: --help is their own usage and exit 0, misuse
# is refused with exit 2 and a plain message before anything is installed, built or recorded,
# and the lists of faults for scripts/mutate still match the code.
# Arguments: demo_host, and the top of the source tree.
set -uo pipefail
host=$1
top=$2
cd "$top"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Runs a command; its exit status, standard output and error in $status, $out and $err.
run() {
    local tmp
    tmp=$(mktemp -d)
    "$@" >"$tmp/out" 2>"$tmp/err"
    status=$?
    out=$(cat "$tmp/out")
    err=$(cat "$tmp/err")
    rm -rf "$tmp"
}
expect() {  # WHAT STATUS: the last run ended with STATUS
    [ "$status" -eq "$2" ] || fail "$1: exit $status, not $2; stdout: $out; stderr: $err"
}

# --help: the script's own usage, first line of its header comment, and nothing else runs.
for case in "scripts/test|The whole test suite" "scripts/demo|Installs what is missing" \
    "scripts/mutate|Puts one-line faults into a copy" "scripts/test-fuzz|libFuzzer" \
    "scripts/test-sanitizers|The whole test suite under ThreadSanitizer" "scripts/bench|Benchmarks of capture" \
    "scripts/install-deps|Installs the Debian packages the project" "scripts/check-format|Fails when a C++ source" \
    "scripts/run-ctest|ctest over one build folder" "scripts/package|Installs what the build needs" \
    "scripts/test-packages|Tests the Debian packages" "scripts/check-outputs|Checks drtool's outputs" \
    "scripts/test-readme|Runs the README as a newcomer would" ".ci/run|CI: the README's test commands" \
    "packaging/from-help|Writes drtool's manual pages" "packaging/help_pages_test.sh|Checks drtool's manual pages" \
    "packaging/completion_terminal_test.sh|Drives drtool's bash completion"; do
    script=${case%%|*} first=${case#*|}
    for help in --help -h; do
        run "$script" "$help"
        expect "$script $help" 0
        [ -z "$err" ] || fail "$script $help wrote to stderr: $err"
        [[ "$out" == *"$first"* ]] || fail "$script $help: not its usage: $out"
        [[ "$out" == *"$script"* ]] || fail "$script $help: its usage names no command: $out"
    done
done

# Misuse: exit 2, one message naming the script and the word, and nothing installed or built
# (those steps write to stdout as they start).
while IFS='|' read -r script args message; do
    [ -n "$script" ] || continue
    read -r -a words <<<"$args"
    run "$script" "${words[@]}"
    expect "$script $args" 2
    [ -z "$out" ] || fail "$script $args: ran before refusing: $out"
    [[ "$err" == "$script: "*"$message"* ]] || fail "$script $args: message '$err', not '$message'"
done <<'EOF'
scripts/test|--bogus|unknown argument '--bogus'
scripts/test|all|unknown argument 'all'
scripts/test-fuzz|--long|unknown argument '--long'
scripts/test-sanitizers|memory|unknown sanitizer 'memory'
scripts/demo|--bogus 5|unknown option '--bogus'
scripts/demo|--rate 5 --bogus=3|unknown option '--bogus'
scripts/demo|-x5|unknown option '-x'
scripts/demo|--rate|--rate needs a value
scripts/demo|--rate 5 -t|-t needs a value
scripts/demo|5000|unexpected argument '5000'
scripts/demo|--hosts 3|--hosts takes 1 or 2, not '3'
scripts/demo|--hosts|--hosts needs a value
scripts/demo|--peer 5 --hosts=2|--peer is set by --hosts 2 for each host
scripts/mutate||no list of faults given
scripts/mutate|--bogus x.tsv|unknown option '--bogus'
scripts/mutate|no-such-list.tsv|cannot read the list 'no-such-list.tsv'
scripts/mutate|--test|--test needs a command
scripts/install-deps|--bogus|unknown argument '--bogus'
scripts/install-deps|--package --help|one argument at most
scripts/check-format|--bogus|unknown argument '--bogus'
scripts/check-format|src.cpp|unknown argument 'src.cpp'
scripts/run-ctest||no build folder given
scripts/run-ctest|--bogus build|unknown option '--bogus'
scripts/run-ctest|no-such-build -j2|'no-such-build' is not a build folder with tests
scripts/package|--bogus|unknown argument '--bogus'
scripts/test-packages|--bogus|unknown argument '--bogus'
scripts/bench|--long --bogus|unknown option '--bogus'
scripts/test-readme|--bogus|unknown argument '--bogus'
.ci/run|--bogus|unknown argument '--bogus'
scripts/test-readme|--blocks x|one argument at most
scripts/check-outputs||a kind and a file are needed
scripts/check-outputs|--bogus x.svg|unknown kind '--bogus'
scripts/check-outputs|json info|json needs a verb and a file
packaging/from-help|--bogus|usage: packaging/from-help DRTOOL OUTDIR HELP2MAN
packaging/help_pages_test.sh|x y|usage: packaging/help_pages_test.sh
packaging/completion_terminal_test.sh|x|usage: packaging/completion_terminal_test.sh
EOF

# scripts/demo refuses a name the host does not know, so it must know every name the host has.
host_names=$("$host" --help | grep -Eo -- '(^|[ ,])--?[a-z][-a-z]*' | grep -Eo -- '--?[a-z][-a-z]*' |
    grep -Ev -- '^(-h|--help)$' | sort -u | paste -sd ' ')
demo_names=$(sed -n 's/^host_options=" \(.*\) "$/\1/p' scripts/demo | tr ' ' '\n' | sort -u |
    paste -sd ' ')
[ -n "$host_names" ] && [ "$host_names" = "$demo_names" ] ||
    fail "scripts/demo knows the options '$demo_names', the host has '$host_names'"

# The host's numeric errors: exit 2 before it loads the recorder, a plain message that names
# the option and the value, and no long figure (CLI11's own names the whole range of a double).
# The host checks the values before it looks for unknown words, so that a value it takes is
# shown by a refused --bogus after it.
while IFS='|' read -r args message; do
    [ -n "$args" ] || continue
    read -r -a words <<<"$args"
    run "$host" "${words[@]}"
    expect "demo_host $args" 2
    [ -z "$out" ] || fail "demo_host $args: ran before refusing: $out"
    [[ "$err" == "demo_host: $message" ]] || fail "demo_host $args: '$err', not 'demo_host: $message'"
done <<'EOF'
--rate abc|--rate: must be a number above 0 and at most 1000000, not 'abc'
--rate 0|--rate: must be a number above 0 and at most 1000000, not '0'
--rate -1|--rate: must be a number above 0 and at most 1000000, not '-1'
--rate 5x|--rate: must be a number above 0 and at most 1000000, not '5x'
--rate inf|--rate: must be a number above 0 and at most 1000000, not 'inf'
--rate nan|--rate: must be a number above 0 and at most 1000000, not 'nan'
--rate 1e999|--rate: must be a number above 0 and at most 1000000, not '1e999'
--rate 1000001|--rate: must be a number above 0 and at most 1000000, not '1000001'
-d 86400.5|--duration: must be a number above 0 and at most 86400, not '86400.5'
--duration 1e300|--duration: must be a number above 0 and at most 86400, not '1e300'
--threads 0|--threads: Value 0 not in range 1 to 64
--bogus|The following argument was not expected: --bogus
--rate 1000000 --duration 86400 --bogus|The following argument was not expected: --bogus
--rate 0.001 -d 1e-3 --bogus|The following argument was not expected: --bogus
EOF
run "$host" --help
expect "demo_host --help" 0
[[ "$out" == *"Usage: "*"--rate"* ]] || fail "demo_host --help: $out"

# Every fault in the lists can still be put in: its text occurs once in its file. Not in the
# copy that scripts/mutate runs the suite in, which holds one of them on purpose.
if [ -z "${MUTATE_FAULT-}" ]; then
    run scripts/mutate --check scripts/mutants/*.tsv scripts/mutants/root/*.tsv
    expect "scripts/mutate --check scripts/mutants/*.tsv (a list no longer matches the code)" 0
fi
# ... and a fault that cannot is named as such.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
printf '%s\t%s\t%s\n' scripts/mutate "#" "//" scripts/mutate "no such text 7f3e" "x" \
    scripts/no-such-file "a" "b" >"$list"
run scripts/mutate --check "$list"
expect "scripts/mutate --check on faults that cannot be put in" 1
for n in "1 +unusable +scripts/mutate .* its text occurs [0-9]+ times" \
    "2 +unusable +scripts/mutate .* its text occurs 0 times" "3 +unusable .* no such file"; do
    grep -Eq "^$n\$" <<<"$out" || fail "scripts/mutate --check: no line '$n' in: $out"
done
printf 'scripts/mutate\tonly two fields\n' >"$list"
run scripts/mutate --check "$list"
expect "scripts/mutate --check on a line of two fields" 2
[[ "$err" == *":1: a fault is FILE, TEXT, REPLACEMENT"* ]] || fail "a line of two fields: $err"

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "the command lines answer as they should"
