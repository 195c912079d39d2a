#!/usr/bin/env bash
# Fuzzes the bundle reader's parsing with libFuzzer (Debian's clang and its runtime:
# apt-get install clang libclang-rt-14-dev; not needed by the build or CI).
#   tools/fuzz_bcolz.sh SECONDS [JOBS [LIBFUZZER OPTIONS...]]
# Builds build-fuzz/bcolz_fuzz with AddressSanitizer and UndefinedBehaviorSanitizer, writes the
# seed corpus with the independent writer, runs JOBS workers for SECONDS and prints the total
# executions. The corpus grows in build-fuzz/corpus across runs; crashes land in
# build-fuzz/artifacts/ (each one is a file to turn into a regression test).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: tools/fuzz_bcolz.sh SECONDS [JOBS [LIBFUZZER OPTIONS...]]}
jobs=${2:-4}
shift $(($# < 2 ? $# : 2))
out=build-fuzz
PYTHON=${PYTHON:-/usr/bin/python3}
CXX=${CXX:-clang++}
mkdir -p "$out/corpus" "$out/artifacts" "$out/logs"

blosc_flags=$(pkg-config --cflags --libs blosc)
# shellcheck disable=SC2086
"$CXX" -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc tools/fuzz/bcolz_fuzz.cpp src/bcolz/json.cpp src/bcolz/meta.cpp src/bcolz/chunk.cpp \
  src/bcolz/carray.cpp $blosc_flags -o "$out/bcolz_fuzz"

rm -rf "$out/seeds"
"$PYTHON" tools/fuzz/seeds.py "$out/seeds"

scratch=$(mktemp -d /dev/shm/bcolz-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rm -f "$out"/logs/fuzz-*.log
status=0
(cd "$out/logs" && BCOLZ_FUZZ_DIR="$scratch" ../bcolz_fuzz -max_total_time="$seconds" -jobs="$jobs" \
  -workers="$jobs" -timeout=10 -rss_limit_mb=2048 -artifact_prefix=../artifacts/ "$@" ../corpus ../seeds) \
  >"$out/logs/run.log" 2>&1 || status=$?
runs=$(grep -ho 'Done [0-9]* runs' "$out"/logs/fuzz-*.log | awk '{s += $2} END {print s + 0}')
echo "executions: $runs in $seconds s with $jobs workers; corpus: $(ls "$out/corpus" | wc -l) inputs"
found=$(ls "$out/artifacts" | wc -l)
echo "artifacts: $found (in $out/artifacts)"
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
  grep -h -A30 'ERROR:' "$out"/logs/fuzz-*.log | head -80 >&2 || true
  exit 1
fi
