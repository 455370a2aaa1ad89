#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs. As root it runs apt-get;
# otherwise it prints the exact command and stops.
# Usage: tools/deps.sh [--fuzz]   (--fuzz adds clang and its sanitizer runtimes)
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config zlib1g-dev libspng-dev libxxhash-dev
          libgtest-dev libbenchmark-dev)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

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
