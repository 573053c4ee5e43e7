#!/usr/bin/env bash
# 10-key.sh ROOT BINDIR: the installation's key for stored secrets.
# Creates ROOT/lib/ZUVABOX/zuva.key (16 key bytes and an 8-byte start value,
# random) when missing, readable by the owner and the suite's group only.
# An existing key is never replaced: secrets stored with it stay readable.
set -euo pipefail
root=$1
key=$root/lib/ZUVABOX/zuva.key
[[ -e $key ]] && exit 0
mkdir -p "$root/lib/ZUVABOX"
tmp=$(umask 077 && mktemp "$key.XXXXXX")
trap 'rm -f "$tmp"' EXIT
head -c 24 /dev/urandom >"$tmp"
if getent group zuva >/dev/null; then
  chgrp zuva "$tmp"
fi
chmod 0640 "$tmp"
# link, unlike mv, fails when another set-up made a key meanwhile
ln "$tmp" "$key" 2>/dev/null || true
echo "key file ready: $key"
