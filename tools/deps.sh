#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs. As root it runs apt-get;
# otherwise it prints the exact command and stops.
# Usage: tools/deps.sh [--fuzz] [--python] [--emscripten] [--chromium]
#   --fuzz adds clang and its sanitizer runtimes; --python what tools/test_python.sh
#   needs; --emscripten the browser build's compiler; --chromium its page tests' browser
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config zlib1g-dev libspng-dev libxxhash-dev
          libgtest-dev libbenchmark-dev)
for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --python) packages+=(python3 python3-dev python3-venv python3-pip python3-setuptools
                         python3-wheel python3-numpy python3-pil python3-pytest
                         python3-distributed) ;;
    --emscripten) packages+=(emscripten) ;;
    --chromium) packages+=(chromium) ;;
    *) echo "usage: tools/deps.sh [--fuzz] [--python] [--emscripten] [--chromium]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
