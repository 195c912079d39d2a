#!/usr/bin/env bash
# Runs the whole test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build.
# The build goes to build-asan/ and its modules into a copy of the package tree there, so the
# regular build in the repository stays as it is. Extra arguments go to pytest.
#
# Any sanitizer report fails the run, also one whose test went on to pass. AddressSanitizer
# writes its reports to files under build-asan/reports/ (children of tests included): pytest
# captures a test's stderr at file-descriptor level, and a report written there would be lost
# when the process aborts. UndefinedBehaviorSanitizer cannot be pointed at a file when it shares
# the process with AddressSanitizer (the runtime's report path is taken over by ASan's), so
# pytest captures at sys level only: its reports reach the output, which is kept in
# build-asan/output and searched for them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-asan
tree=$out/tree
reports=$out/reports
PYTHON=${PYTHON:-/usr/bin/python3}

rm -rf "$tree" "$reports"
mkdir -p "$tree" "$reports"
cp -r voxtrel voxtrel_mod_sim examples tests tools conftest.py pytest.ini "$tree"/
find "$tree" \( -name '*.so' -o -name __pycache__ -o -name translations \) -prune -exec rm -rf {} +

BUILD_DIR=build-asan ./setup.sh -DVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVX_PACKAGE_DIR="$tree/voxtrel"

asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
  [ -f "$lib" ] || { echo "sanitizer runtime not found: $lib" >&2; exit 2; }
done

# Instrumented frames are several times larger than plain ones: a recursion that the interpreter
# bounds at its recursion limit (1000 levels) would overflow the usual 8 MiB stack first.
ulimit -s 65536 2>/dev/null || ulimit -s unlimited 2>/dev/null || true

cd "$tree"
# The interpreter's own allocations go through malloc so that ASan sees every block; leaks of
# the interpreter itself are not ours to report. A failed huge allocation gives MemoryError,
# as it does without the sanitizer, instead of ending the process.
status=0
# VX_SANITIZE=1 tells tests that the modules are sanitizer builds (which cannot run, e.g., under an
# emulator or without the runtime preloaded).
env VX_SANITIZE=1 PYTHONMALLOC=malloc LD_PRELOAD="$asan:$ubsan" \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:allocator_may_return_null=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1" \
  "$PYTHON" -m pytest -q --capture=sys "$@" 2>&1 | tee "$out/output" || status=${PIPESTATUS[0]}
# file:line:column: runtime error: ...
if grep -Eq '^[^ ]+:[0-9]+:[0-9]+: runtime error: ' "$out/output"; then
  grep -E -A12 '^[^ ]+:[0-9]+:[0-9]+: runtime error: ' "$out/output" > "$reports/ubsan"
fi

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  for f in $found; do
    echo "=== sanitizer report $f" >&2
    cat "$f" >&2
  done
  echo "sanitizer run FAILED: $(echo "$found" | wc -l) report(s) in $reports" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitizer run FAILED: pytest exited with status $status" >&2
  exit "$status"
fi
echo "sanitizer run passed: no sanitizer report"
