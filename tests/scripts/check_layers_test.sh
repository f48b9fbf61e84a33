#!/usr/bin/env bash
# scripts/check-layers on a two-library fixture: a clean tree passes, an include from the lower
# library to the upper one fails naming file and include, a link cycle fails, a known finding
# passes and a stale known entry is reported.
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
  : >"$work/known.txt"
}

run() { "$check" --source-dir "$work/tree" --known "$work/known.txt" >"$work/out" 2>&1; }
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
echo 'include src/lower/low.cpp -> upper/up.hpp (velta_lower does not link velta_upper)' >"$work/known.txt"
run || fail "known finding must pass"
echo 'cycle velta_a -> velta_b' >>"$work/known.txt"
run || fail "stale known entry alone must pass"
grep -q 'no longer found, remove from known.txt: cycle velta_a -> velta_b' "$work/out" \
  || fail "stale known entry must be reported"
echo "check-layers fixture: all cases passed"
