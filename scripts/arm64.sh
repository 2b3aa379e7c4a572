#!/usr/bin/env bash
# Builds both modules for Python 3.9 on 64-bit Arm and runs the test suite
# there: in a Debian 11 (bullseye) arm64 root under user-mode emulation.
#
#   scripts/arm64.sh                 prepare (or reuse) the root, build, test
#   ARM64_ROOT=dir scripts/arm64.sh  keep the root somewhere else
#   PYTEST_ARGS=... scripts/arm64.sh pytest arguments in the root; the default
#                                    leaves out the slowest tests (repeated
#                                    calls, installation, fuzzing), which
#                                    emulation would stretch past CI's time
#
# The root is made once with debootstrap and reused while its marker file
# names the same package list; the source tree is copied in afresh each run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${ARM64_ROOT:-/var/tmp/calderwyn-bullseye-arm64}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
packages="g++ cmake make pybind11-dev libgtest-dev python3-dev python3-pandas python3-numpy \
python3-sklearn python3-scipy python3-pytest python3-hypothesis python3-venv python3-pip \
python3-setuptools python3-wheel binutils util-linux"
marker="$root/.calderwyn-root"
stamp() { date +%s; }
t0=$(stamp)
say() { echo "[arm64 $(( $(stamp) - t0 ))s] $*"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/arm64.sh must run as root (debootstrap, chroot, binfmt)" >&2
  exit 1
fi

host_missing=()
for p in debootstrap qemu-user-static binfmt-support; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || host_missing+=("$p")
done
if [ ${#host_missing[@]} -gt 0 ]; then
  say "installing on the host: ${host_missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${host_missing[@]}" >/dev/null
fi

# Arm binaries run through qemu, registered with the kernel's binfmt_misc.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  update-binfmts --import qemu-aarch64 >/dev/null 2>&1 || true
  update-binfmts --enable qemu-aarch64
fi

mounts=()
unmount_all() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
}
trap unmount_all EXIT
bind_system() {
  # The root is a mount point of its own, so that tests can make private
  # mount namespaces inside it (a chroot's "/" must be one for that).
  if ! mountpoint -q "$root"; then
    mount --bind "$root" "$root"
    mounts+=("$root")
  fi
  for fs in proc sys dev dev/pts; do
    mkdir -p "$root/$fs"
    if ! mountpoint -q "$root/$fs"; then
      mount --bind "/$fs" "$root/$fs"
      mounts+=("$root/$fs")
    fi
  done
}
in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

if [ ! -f "$marker" ] || [ "$(cat "$marker")" != "$packages" ]; then
  say "preparing the bullseye arm64 root in $root"
  if [ ! -x "$root/usr/bin/apt-get" ]; then
    rm -rf "$root"
    debootstrap --arch=arm64 --variant=minbase bullseye "$root" "$mirror"
  fi
  bind_system
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  in_root apt-get update -q
  # shellcheck disable=SC2086
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $packages
  echo "$packages" >"$marker"
  say "root ready"
else
  say "reusing the root in $root"
  bind_system
fi

say "copying the source tree"
rm -rf "$root/src/calderwyn"
mkdir -p "$root/src/calderwyn"
(cd "$here" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
  tar -C "$root/src/calderwyn" -xf -

say "building and testing in the root"
# The sanitizers need more of the address space than user-mode emulation gives.
slowest="--ignore=/src/calderwyn/tests/python/test_leaks.py --ignore=/src/calderwyn/tests/python/test_install.py --ignore=/src/calderwyn/tests/python/test_fuzz.py"
in_root env BUILD_DIR=/src/calderwyn/build PYTEST_ARGS="${PYTEST_ARGS-$slowest}" HDD_SANITIZE=OFF \
  /src/calderwyn/scripts/test.sh
say "done"
