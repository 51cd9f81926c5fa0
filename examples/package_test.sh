#!/usr/bin/env bash
# Installs the package into a prefix of its own, moves it elsewhere, and builds and runs the
# examples against it as a host project would: through find_package(Data_Record) and through
# pkg-config. Arguments: the build folder and the source folder of the project.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/staged" >/dev/null
# Installed trees get moved; nothing in the package may remember where it was installed.
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
test -L "$prefix/lib/libData_Record.so.1" || { echo "no versioned library" >&2; exit 1; }
# The host's interface and the companion database layer's, and none of the recorder's own.
headers=$(cd "$prefix/include/Data_Record" && ls | sort | tr '\n' ' ')
test "$headers" = "CppSQLite3.h Data_Record.h " || { echo "installed headers: $headers" >&2; exit 1; }

cmake -S "$source/examples" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build" -j2 >/dev/null

# The linked host finds the recorder through the imported target, and the recorder finds its
# companions beside itself.
"$work/build/linked_host"
linked=$(ls "$prefix/lib/Record_Data/"7-3-*.db)
"$prefix/bin/drtool" info "$linked" | grep -q '^training   7, course 3$'

# The demonstration host loads the installed recorder with dlopen and shows the file.
"$work/build/demo_host" --duration 0.5 --rate 400 --threads 2 >"$work/demo.txt"
grep -q "^recording: $prefix/lib/Record_Data/101-3-" "$work/demo.txt"
grep -q '^systems    XD \[1,2,3\] DD \[11,12\] HD \[21\] view \[31,32\] instructor \[41\]$' "$work/demo.txt"

# pkg-config gives what a Makefile needs.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
test "$(pkg-config --modversion data_record)" = 1.0.0
# shellcheck disable=SC2046
c++ -std=c++17 "$source/examples/linked_host.cpp" $(pkg-config --cflags --libs data_record) \
  -Wl,-rpath,"$(pkg-config --variable=libdir data_record)" -o "$work/pc_host"
rm "$linked"
"$work/pc_host"
ls "$prefix/lib/Record_Data/"7-3-*.db >/dev/null
echo "package: installed, moved, found by find_package and pkg-config, examples ran"
