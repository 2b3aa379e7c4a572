#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need, when
# one is missing (as root, through apt-get). Prints what it installs.
set -euo pipefail
packages=(g++ cmake make pybind11-dev libgtest-dev python3-dev python3-pandas python3-numpy
  python3-sklearn python3-scipy python3-pytest python3-hypothesis python3-venv python3-pip
  python3-setuptools python3-wheel)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
