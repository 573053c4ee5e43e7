#!/usr/bin/env bash
# 60-ortel.sh ROOT BINDIR: fax sending for `make run`.
#
# Adds to the profile, when no rule names the module yet, a rule that gives
# DMTP jobs and internal requests to the fax-sending module ortel.zbd at any
# time (flags 3163922: active 0x100 and the module's own 0x304612), and the
# folder ROOT/spool/fax.out/ as "/fax.out/" where sent faxes are filed.
# Adds the account "demo" with every dialling right when the database has
# none of that name; its password is drawn at random and written to
# ROOT/lib/ZUVABOX/demo-account.txt (mode 0600), never a fixed one.
set -euo pipefail
root=$1
profile=$root/lib/ZUVABOX/zuva.zbp
db=$root/lib/ZUVABOX/zuvabox.db
out=$root/spool/fax.out
mkdir -p "$out"
chmod 0770 "$root/spool" "$out"
[[ -e $profile ]] || exit 0
if ! grep -q '^fax\.out=' "$profile"; then
  if grep -q '^\[spool\]' "$profile"; then
    sed -i "/^\[spool\]/a fax.out=$out/\r" "$profile"
  else
    printf '%s\r\n' '[spool]' "fax.out=$out/" >>"$profile"
  fi
fi
if ! grep -q '^name=ZUVABOX Faxversand' "$profile"; then
  # The next free rule number.
  last=$(sed -n 's/^\[script\([0-9][0-9]\)\].*/\1/p' "$profile" | sort -n | tail -n1)
  next=$(printf 'script%02d' $((10#${last:--1} + 1)))
  printf '%s\r\n' "[$next]" 'name=ZUVABOX Faxversand' 'flags=3163922' \
    'startTime=0' 'endTime=1440' 'weekDayMask=127' >>"$profile"
fi
if [[ -e $db ]] && [[ -z $(sqlite3 "$db" "SELECT 1 FROM account WHERE dbusername = 'demo'") ]]; then
  pass=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
  sqlite3 "$db" "INSERT INTO account VALUES ('demo', 'Demo', 'demo', '$pass', 'yes', 'yes', 'yes', 'yes')"
  (umask 077 && printf 'user=demo\npass=%s\n' "$pass" >"$root/lib/ZUVABOX/demo-account.txt")
  echo "fax sending: account demo, password in $root/lib/ZUVABOX/demo-account.txt"
fi
