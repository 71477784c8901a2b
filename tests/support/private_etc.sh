#!/bin/sh
# Runs a test program with an /etc of its own: in a mount namespace of its own,
# /etc is an overlay whose writes go to a tmpfs that vanishes with the
# namespace, so the accounts, groups and files the tests make (useradd,
# groupadd, gpasswd, an install's /etc/vorlisk) never reach the machine. Without
# root or unshare the program runs as it is (the tests that would change the
# machine skip without root).
#
# Usage: private_etc.sh PROGRAM [ARGUMENT...]
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1; then exec "$@"; fi
scratch=$(mktemp -d) || exit 1
unshare --mount --propagation private /bin/sh -c '
  scratch=$1; shift
  mount -t tmpfs -o mode=0700 tmpfs "$scratch" && mkdir "$scratch/upper" "$scratch/work" &&
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc &&
    umount -l "$scratch" || { echo "private_etc.sh: no private /etc here" >&2; exit 125; }
  exec "$@"' private_etc "$scratch" "$@"
code=$?
rmdir "$scratch"
exit "$code"
