#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need, when
# one is missing (as root, through apt-get). Prints what it installs and
# apt's own output. When another apt or dpkg run holds the package locks (as
# apt's daily jobs do on a fresh machine), it says so and waits for them, up
# to 10 minutes, instead of failing.
set -euo pipefail
packages=(g++ cmake make pybind11-dev libgtest-dev python3-dev python3-pandas python3-numpy
  python3-sklearn python3-scipy python3-pytest python3-hypothesis python3-venv python3-pip
  python3-setuptools python3-wheel)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "all ${#packages[@]} Debian packages present"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages (install them as root): ${missing[*]}" >&2
  exit 1
fi

# What apt and dpkg lock: dpkg's front-end lock and its own, the package
# lists (apt-get update) and the download cache (apt-get install).
locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
  /var/cache/apt/archives/lock)
lock_wait=600

# "path pid" of the first of the given files that another process holds a
# lock on, nothing when all are free. These are POSIX record locks (fcntl),
# which flock(1) cannot see; perl-base is essential on Debian, so it asks.
held_lock() {
  perl -MFcntl -e '
    for my $path (@ARGV) {
      open(my $fh, "<", $path) or next;    # a lock file not made yet is free
      my $query = pack("s s x4 q q i x4", F_WRLCK, 0, 0, 0, 0);    # struct flock
      fcntl($fh, F_GETLK, $query) or next;
      my ($type, $pid) = (unpack("s s x4 q q i x4", $query))[0, 4];
      if ($type != F_UNLCK) { print "$path $pid\n"; last }
    }' "${locks[@]}"
}

wait_for_locks() {
  local start now holder said="" note path pid name
  start=$(date +%s)
  note=$(( start + 30 ))
  while holder=$(held_lock) && [ -n "$holder" ]; do
    read -r path pid <<<"$holder"
    now=$(date +%s)
    if [ $(( now - start )) -ge "$lock_wait" ]; then
      echo "$path is still held by process $pid after $(( lock_wait / 60 )) minutes; giving up" >&2
      return 1
    fi
    if [ "$holder" != "$said" ]; then
      name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "?")
      echo "waiting for $path, held by process $pid ($name)," \
        "for up to $(( (lock_wait - (now - start) + 59) / 60 )) minutes"
      said=$holder
    elif [ "$now" -ge "$note" ]; then
      echo "still waiting for $path ($(( now - start ))s)"
      note=$(( now + 30 ))
    fi
    sleep 2
  done
}

# Waits, then runs apt-get. apt itself waits for dpkg's locks too
# (DPkg::Lock::Timeout), which covers a run that starts in between, but
# not for the lists and the download cache.
apt_get() {
  wait_for_locks
  apt-get -q -o DPkg::Lock::Timeout="$lock_wait" "$@"
}

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_get update
apt_get install -y --no-install-recommends "${missing[@]}"
