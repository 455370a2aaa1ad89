#!/usr/bin/env bash
# Tests the Python package against a finished C++ build: installs the Debian
# packages it needs (tools/deps.sh --python: as root; otherwise it prints the
# apt-get command and stops),
# makes a venv in BUILD_DIR/pyenv that sees Debian's numpy, Pillow and Dask,
# pip-installs ./python linked with BUILD_DIR/libkivor.a, and runs pytest.
# Usage: tools/test_python.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [[ $# -ne 1 ]]; then
  echo "usage: tools/test_python.sh BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
if [[ ! -f "$build/libkivor.a" || ! -x "$build/kivor_avx2" ]]; then
  echo "$build has no libkivor.a or kivor_avx2: build the library first" >&2
  exit 1
fi

# The Debian packages come from tools/deps.sh, which keeps every list.
bash tools/deps.sh --python
if ! /usr/bin/python3 -c "import venv, ensurepip, numpy, PIL, pytest, distributed, setuptools, wheel" \
    2>/dev/null; then
  echo "Python packages missing after tools/deps.sh --python" >&2
  exit 1
fi

# Debian's pip refuses to install into the system (PEP 668); a venv with the
# system's site-packages sees numpy, Pillow and Dask without any index.
venv="$build/pyenv"
if ! "$venv/bin/python" -c "" 2>/dev/null; then
  /usr/bin/python3 -m venv --clear --system-site-packages "$venv"
fi
export PIP_DISABLE_PIP_VERSION_CHECK=1
KIVOR_BUILD_DIR="$build" "$venv/bin/python" -m pip install -q --no-build-isolation --no-index \
  "$root/python"

# From the build folder, so that the tests import the installed package and
# not the source tree's.
log="$build/python-tests.log"
set +e
(cd "$build" && KIVOR_PROGRAM="$build/kivor_avx2" "$venv/bin/python" -m pytest -q \
  -p no:cacheprovider "$root/python/tests") >"$log" 2>&1
status=$?
set -e
summary=$(tail -n 1 "$log")
if [[ $status -ne 0 ]]; then
  cat "$log"
  # Exit code 5 is pytest's "no tests collected": a failure here too.
  [[ $status -eq 5 ]] && echo "python tests: none collected" >&2
  echo "python tests failed: $summary" >&2
  exit 1
fi
echo "python tests: $summary"
