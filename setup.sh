#!/usr/bin/env bash
# Installs the Debian packages the build needs (as root), then configures and builds.
# PYTHON overrides the interpreter (default /usr/bin/python3); BUILD_DIR the build folder;
# extra arguments go to cmake's configure step (e.g. -DVX_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")"

PYTHON=${PYTHON:-/usr/bin/python3}
BUILD_DIR=${BUILD_DIR:-build}
PACKAGES=(g++ cmake ninja-build pkg-config python3-dev python3-numpy python3-pandas python3-six
  python3-dateutil python3-click python3-simplejson python3-jsonpickle python3-ipython
  python3-pytest libblosc-dev python3-blosc gettext)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. Run as root:"
    echo "  apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DPython3_EXECUTABLE="$PYTHON" "$@" >/dev/null
cmake --build "$BUILD_DIR"
