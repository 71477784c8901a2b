#!/usr/bin/env bash
# Prints what the tests must leave as they found it: the account and group
# databases, /etc/vorlisk and the listing of /opt. scripts/test.sh compares
# this before and after the run.
set -uo pipefail
for f in /etc/passwd /etc/group /etc/shadow /etc/gshadow; do
  [ -e "$f" ] && sha256sum "$f"
done
if [ -e /etc/vorlisk ]; then find /etc/vorlisk -printf '%p %y %s\n' | sort; else echo "/etc/vorlisk absent"; fi
find /opt -xdev -printf '%p %y %s\n' 2>/dev/null | sort
