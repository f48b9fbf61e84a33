#!/usr/bin/env bash
# scripts/check-layers on a two-library fixture: a clean tree passes, an include from the lower
# library to the upper one fails naming file and include, a link cycle fails, and a header-only
# record library is reachable through the link graph.
set -euo pipefail
check="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_tree() {
  rm -rf "$work/tree" && mkdir -p "$work/tree/src/lower" "$work/tree/src/upper"
  cat >"$work/tree/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(fixture LANGUAGES CXX)
add_library(velta_lower STATIC src/lower/low.cpp)
add_library(velta_upper STATIC src/upper/up.cpp)
target_link_libraries(velta_upper PUBLIC velta_lower)
CM
  printf 'int low();\n' >"$work/tree/src/lower/low.hpp"
  printf '#include "lower/low.hpp"\nint low() { return 1; }\n' >"$work/tree/src/lower/low.cpp"
  printf 'int up();\n' >"$work/tree/src/upper/up.hpp"
  printf '#include "upper/up.hpp"\n#include "lower/low.hpp"\nint up() { return low(); }\n' \
    >"$work/tree/src/upper/up.cpp"
}

run() { "$check" --source-dir "$work/tree" >"$work/out" 2>&1; }
fail() { echo "FAILED: $1"; cat "$work/out"; exit 1; }

make_tree
run || fail "clean tree must pass"

make_tree
printf '#include "upper/up.hpp"\n' >>"$work/tree/src/lower/low.hpp"
if run; then fail "upward include must fail"; fi
grep -q 'include src/lower/low.hpp -> upper/up.hpp (velta_lower does not link velta_upper)' "$work/out" \
  || fail "upward include must be named"

make_tree
printf 'target_link_libraries(velta_lower PUBLIC velta_upper)\n' >>"$work/tree/CMakeLists.txt"
if run; then fail "link cycle must fail"; fi
grep -q 'cycle velta_lower -> velta_upper' "$work/out" || fail "cycle must be named"

make_tree
printf '#include "upper/up.hpp"\n' >>"$work/tree/src/lower/low.cpp"
printf 'add_library(velta_records INTERFACE src/lower/rec.hpp)\n' >>"$work/tree/CMakeLists.txt"
printf 'target_link_libraries(velta_lower PUBLIC velta_records)\n' >>"$work/tree/CMakeLists.txt"
printf 'struct Rec {};\n' >"$work/tree/src/lower/rec.hpp"
mkdir -p "$work/tree/src/other"
printf '#include "lower/rec.hpp"\nint other() { return 0; }\n' >"$work/tree/src/other/o.cpp"
printf 'add_library(velta_other STATIC src/other/o.cpp)\n' >>"$work/tree/CMakeLists.txt"
printf 'target_link_libraries(velta_other PUBLIC velta_records)\n' >>"$work/tree/CMakeLists.txt"
if run; then fail "include from a source must fail too"; fi
grep -q 'include src/lower/low.cpp -> upper/up.hpp' "$work/out" || fail "source include must be named"
if grep -q 'rec.hpp' "$work/out"; then fail "a header-only record library it links is allowed"; fi
echo "check-layers fixture: all cases passed"
