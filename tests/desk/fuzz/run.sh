#!/bin/sh
# Builds the desk JSON fuzz target with clang's libFuzzer and runs it for a bounded time.
# usage: run.sh <source root> <work folder> [seconds]
set -eu
src=$1
work=$2
seconds=${3:-20}
cxx=${CLANGXX:-clang++-14}
mkdir -p "$work/corpus"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$src/src" \
  "$src/tests/desk/fuzz/desk_json_fuzz.cpp" "$src/src/core/strict_json.cpp" "$src/src/desk/records.cpp" \
  "$src/src/desk/desk_json.cpp" "$src/src/desk/action.cpp" -lfmt -o "$work/desk_json_fuzz"
# Seeds: the golden documents.
cp "$src"/tests/desk/golden/*.json "$work/corpus/" 2>/dev/null || true
exec "$work/desk_json_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=5 -rss_limit_mb=1024 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus"
