#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it as a user would: the
# installed files, the shared library's exports, the header as C99 and C++,
# a program built with pkg-config and with find_package(kivor), and the
# README's library example compiled exactly as written.
#
#   bash tests/api/install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: bash tests/api/install_test.sh BUILD_DIR SOURCE_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kivor_install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "install_test: FAILED: $*" >&2
  exit 1
}
step() { echo "install_test: $*"; }
# Runs a command quietly; on failure shows its output and stops.
run() {
  local what=$1
  shift
  if ! "$@" >"$tmp/last.log" 2>&1; then
    cat "$tmp/last.log" >&2
    fail "$what"
  fi
}

prefix=$tmp/prefix
step "installing $build into a temporary prefix"
run "cmake --install" cmake --install "$build" --prefix "$prefix"

# The library folder is lib, lib64 or a multiarch folder, as GNUInstallDirs chose.
pc=$(find "$prefix" -name kivor.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "no kivor.pc installed"
pcdir=$(dirname "$pc")
libdir=$(dirname "$pcdir")
for f in include/kivor/kivor.h bin/kivor_avx2; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
[ -x "$prefix/bin/kivor_avx2" ] || fail "bin/kivor_avx2 is not executable"
for f in libkivor.so.1 libkivor.a cmake/kivor/kivorConfig.cmake \
         cmake/kivor/kivorConfigVersion.cmake cmake/kivor/kivorTargets.cmake; do
  [ -e "$libdir/$f" ] || fail "${libdir#"$prefix"/}/$f not installed"
done

step "exports of libkivor.so.1"
# Defined dynamic symbols, without the version node and version suffixes.
exported=$(nm -D --defined-only "$libdir/libkivor.so.1" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)
[ -n "$exported" ] || fail "libkivor.so.1 exports nothing"
stray=$(grep -v '^kv_' <<<"$exported" || true)
[ -z "$stray" ] || fail "libkivor.so.1 exports symbols other than kv_: $(echo $stray)"
# Every function the header declares is there, and nothing else.
declared=$(grep -o '^KV_API [^(]*(' "$prefix/include/kivor/kivor.h" | sed 's/.*[* ]\(kv_[a-z_]*\)($/\1/' | sort)
[ "$declared" = "$exported" ] ||
  fail "exports and header differ: $(diff <(echo "$declared") <(echo "$exported") | grep '^[<>]' | tr '\n' ' ')"

step "the header alone, as C99 and as C++11"
printf '#include <kivor/kivor.h>\nint main(void) { return kv_version() == 0; }\n' >"$tmp/header.c"
run "kivor.h as C99" cc -std=c99 -pedantic -Werror -Wall -Wextra -I"$prefix/include" \
  -c "$tmp/header.c" -o "$tmp/header_c.o"
run "kivor.h as C++11" c++ -std=c++11 -pedantic -Werror -Wall -Wextra -I"$prefix/include" \
  -x c++ -c "$tmp/header.c" -o "$tmp/header_cxx.o"

# Checks that a program needs libkivor.so.1 and finds the installed one.
check_linked() {
  local program=$1
  readelf -d "$program" | grep 'NEEDED.*\[libkivor\.so\.1\]' >/dev/null ||
    fail "$(basename "$program") does not need libkivor.so.1"
  if command -v ldd >/dev/null; then
    LD_LIBRARY_PATH=$libdir ldd "$program" | grep "libkivor\.so\.1 => $libdir/libkivor\.so\.1" >/dev/null ||
      fail "$(basename "$program") does not load the installed libkivor.so.1"
  fi
}

step "a program built with pkg-config"
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs kivor) || fail "pkg-config --cflags --libs kivor"
# shellcheck disable=SC2086  # the flags are words
run "compiling the consumer with pkg-config" cc -std=c99 -pedantic -Wall -Werror \
  "$source_dir/tests/api/consumer/consumer.c" $flags -o "$tmp/consumer_pc"
check_linked "$tmp/consumer_pc"
LD_LIBRARY_PATH=$libdir "$tmp/consumer_pc" || fail "the pkg-config consumer"

step "the README's library example"
awk '/<!-- library example -->/ { found = 1; next }
     found && /^```c/ { inside = 1; next }
     inside && /^```/ { exit }
     inside { print }' "$source_dir/README.md" >"$tmp/example.c"
[ -s "$tmp/example.c" ] || fail "no C block after <!-- library example --> in README.md"
# shellcheck disable=SC2086
run "compiling the README example" cc -std=c99 -pedantic -Wall -Wextra -Werror "$tmp/example.c" \
  $flags -o "$tmp/example"
LD_LIBRARY_PATH=$libdir "$tmp/example" || fail "the README example"

step "a program built with find_package(kivor)"
# The build's own generator: Ninja or Make, whichever this machine used.
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")
run "configuring the CMake consumer" cmake -S "$source_dir/tests/api/consumer" -B "$tmp/consumer" \
  ${generator:+-G "$generator"} -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
run "building the CMake consumer" cmake --build "$tmp/consumer"
check_linked "$tmp/consumer/consumer"
# CMake's build-tree run path leads to the installed library.
"$tmp/consumer/consumer" || fail "the CMake consumer"

step "a program linked with libkivor.a through pkg-config --static"
# KNOWN LIBRARY FAULT (reported, left failing on purpose): libkivor.a needs the
# C++ runtime (std::call_once, __once_proxy), which kivor.pc does not name, so
# this link fails with undefined references.
static_flags=()
for word in $(PKG_CONFIG_PATH=$pcdir pkg-config --static --cflags --libs kivor); do
  [ "$word" = -lkivor ] && word=$libdir/libkivor.a
  static_flags+=("$word")
done
run "KNOWN LIBRARY FAULT: linking the consumer with libkivor.a and pkg-config --static" \
  cc -std=c99 -pedantic -Wall -Werror "$source_dir/tests/api/consumer/consumer.c" \
  "${static_flags[@]}" -o "$tmp/consumer_static"
! readelf -d "$tmp/consumer_static" | grep 'NEEDED.*libkivor' >/dev/null ||
  fail "the static consumer still needs libkivor.so"
"$tmp/consumer_static" || fail "the static consumer"

step "ok"
