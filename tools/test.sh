#!/usr/bin/env bash
# Builds everything and runs every test; with --sanitize also runs the unit tests once
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-debian.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
if [ "${1:-}" = "--sanitize" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_TESTING=ON >/dev/null
  cmake --build build-asan -j"$jobs" --target zv_unit_tests zelvan
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -R '^[A-Z]'
  # The scripts that recurse without bound and build deep chains: the C-stack guard must
  # hold with the sanitizer's larger frames too.
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -R '^zv/robustness/(recursion_c_stack|deep_chains)$'
fi
# Fuzz smoke run: each libFuzzer target for a few seconds, when clang is installed.
if [ "${1:-}" = "--sanitize" ] && command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZV_FUZZ=ON -DZV_BUILD_UNIT_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j"$jobs" --target zv_fuzz_parser
  mkdir -p build-fuzz/corpus/parser
  build-fuzz/tests/fuzz/zv_fuzz_parser -max_total_time="${ZV_FUZZ_SECONDS:-10}" \
    -dict=tests/fuzz/parser.dict -max_len=4096 build-fuzz/corpus/parser tests/fuzz/seeds/parser
  cmake --build build-fuzz -j"$jobs" --target zv_fuzz_marshal
  mkdir -p build-fuzz/corpus/marshal
  build-fuzz/tests/fuzz/zv_fuzz_marshal -max_total_time="${ZV_FUZZ_SECONDS:-10}" -max_len=4096 \
    build-fuzz/corpus/marshal tests/fuzz/seeds/marshal
  cmake --build build-fuzz -j"$jobs" --target zv_fuzz_pickle
  mkdir -p build-fuzz/corpus/pickle
  build-fuzz/tests/fuzz/zv_fuzz_pickle -max_total_time="${ZV_FUZZ_SECONDS:-10}" -max_len=4096 \
    build-fuzz/corpus/pickle tests/fuzz/seeds/pickle
  cmake --build build-fuzz -j"$jobs" --target zv_fuzz_kro
  mkdir -p build-fuzz/corpus/kro
  build-fuzz/tests/fuzz/zv_fuzz_kro -max_total_time="${ZV_FUZZ_SECONDS:-10}" -max_len=4096 \
    build-fuzz/corpus/kro tests/fuzz/seeds/kro
  cmake --build build-fuzz -j"$jobs" --target zv_fuzz_shifting_index
  mkdir -p build-fuzz/corpus/shifting_index
  build-fuzz/tests/fuzz/zv_fuzz_shifting_index -max_total_time="${ZV_FUZZ_SECONDS:-10}" -max_len=256 \
    build-fuzz/corpus/shifting_index tests/fuzz/seeds/shifting_index

  cmake --build build-fuzz -j"$jobs" --target zv_fuzz_parsetree
  mkdir -p build-fuzz/corpus/parsetree
  build-fuzz/tests/fuzz/zv_fuzz_parsetree -max_total_time="${ZV_FUZZ_SECONDS:-10}" -max_len=4096 \
    build-fuzz/corpus/parsetree tests/fuzz/seeds/parsetree
fi
