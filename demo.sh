#!/usr/bin/env bash
# Sets up and builds (./setup.sh, as root on a fresh machine), writes the small sample bundle
# into sample_bundle/ when it is missing, and runs the moving-average crossover of examples/
# over it, ending with its statistics. Extra arguments go to the run (see --help).
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
PYTHON=${PYTHON:-/usr/bin/python3}
BUNDLE=sample_bundle
if [ ! -d "$BUNDLE" ]; then
  rm -rf "$BUNDLE.partial"
  "$PYTHON" tools/make_bundle.py "$BUNDLE.partial"
  mv "$BUNDLE.partial" "$BUNDLE"
fi
exec "$PYTHON" -m voxtrel.run examples/ma_crossover.py --start 2015-01-05 --end 2017-12-29 --cash 1000000 \
  --bundle "$BUNDLE" "$@"
