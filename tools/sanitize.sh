#!/usr/bin/env bash
# Runs the whole test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build.
# The build goes to build-asan/ and its modules into a copy of the package tree there, so the
# regular build in the repository stays as it is. Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tree=$root/build-asan/tree
PYTHON=${PYTHON:-/usr/bin/python3}

rm -rf "$tree"
mkdir -p "$tree"
cp -r voxtrel tests conftest.py pytest.ini "$tree"/
find "$tree" \( -name '*.so' -o -name __pycache__ -o -name translations \) -prune -exec rm -rf {} +

BUILD_DIR=build-asan ./setup.sh -DVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVX_PACKAGE_DIR="$tree/voxtrel"

asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
cd "$tree"
# The interpreter's own allocations go through malloc so that ASan sees every block; leaks of
# the interpreter itself are not ours to report.
env PYTHONMALLOC=malloc LD_PRELOAD="$asan:$ubsan" \
  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:strict_init_order=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$PYTHON" -m pytest -q "$@"
