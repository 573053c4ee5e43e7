#!/usr/bin/env bash
# 80-sarvo.sh ROOT BINDIR: fax reception for `make run`.
#
# Adds to the database ROOT/lib/ZUVABOX/zuvabox.db (20-odbc.sh), when
# missing, the demo contact "Max Muster" with the fax number 0126 and a mail
# address. Adds to the profile, when no rule names the fax reception module
# sarvo.zbd yet, its two rules for 0126:
#   speech calls (flags 131856: active 0x100, answers calls 0x200, ODBC 0x10,
#   speech calls 0x20000): the caller hears a spoken hint, repeated, until
#   his fax station's tone turns the call into a fax call;
#   fax calls (flags 525136: active, answers calls, ODBC, takes faxes 0x40,
#   fax calls 0x80000): the fax is stored, logged and mailed.
# A rule without a target that takes speech calls (the demo dialog's) would
# take every speech call before a rule behind it, so the two rules go in
# front of the first such rule and the rules from there on move down by two.
# Received faxes are filed in ROOT/spool/fax.in/ (the profile's [spool]
# fax.in, set when missing); their mails wait in ROOT/spool/.
set -euo pipefail
root=$1
profile=$root/lib/ZUVABOX/zuva.zbp
db=$root/lib/ZUVABOX/zuvabox.db
in=$root/spool/fax.in
mkdir -p "$in"
chmod 0770 "$root/spool" "$in"
if [[ -e $db ]]; then
  sqlite3 "$db" <<'SQL'
INSERT INTO contact (userid, contactid, gender, firstname1, lastname1, phone_fax, email, used, visible)
  SELECT '1', 'demofax', 'Herr', 'Max', 'Muster', '0126', 'max.muster@example.org', 'yes', 'yes'
  WHERE NOT EXISTS (SELECT 1 FROM contact WHERE contactid = 'demofax');
SQL
fi
[[ -e $profile ]] || exit 0

# A profile that does not end with a line break gets one first.
[[ -s $profile && $(tail -c1 "$profile" | od -An -c | tr -d ' ') != '\n' ]] && printf '\r\n' >>"$profile"

if ! grep -qi '^fax\.in=' "$profile"; then
  if grep -qi '^\[spool\]' "$profile"; then
    awk -v line="fax.in=$in/" '{ print }
      !done && tolower($0) ~ /^\[spool\]\r?$/ { printf "%s\r\n", line; done = 1 }' "$profile" >"$profile.tmp"
    mv "$profile.tmp" "$profile"
  else
    printf '%s\r\n' '[spool]' "fax.in=$in/" >>"$profile"
  fi
fi

if ! grep -qi $'^name=ZUVABOX Faxempfang\r\?$' "$profile"; then
  # The first pass finds the first rule section that takes every speech
  # call (no target, flag 0x20000); the second writes the rules in front of
  # it, numbering the rule sections anew in their order.
  awk '
    function rule(n, flags) {
      printf "[script%02d]\r\nname=ZUVABOX Faxempfang\r\nflags=%d\r\ntarget=0126\r\ndsn=ZUVABOX\r\n", n, flags
      printf "startTime=0\r\nendTime=1440\r\nweekDayMask=127\r\n"
    }
    function header(s) { return s ~ /^\[[^]]*\]\r?$/ }
    function scriptHeader(s) { return tolower(s) ~ /^\[script[0-9][0-9]\]\r?$/ }
    function close1() {
      if (inScript && !found && target == "" && int(flags / 131072) % 2 == 1) found = count
      inScript = 0
    }
    NR == FNR {
      line = $0; sub(/\r$/, "", line)
      if (header(line)) {
        close1()
        if (scriptHeader(line)) { inScript = 1; count++; target = ""; flags = 0 }
      } else if (inScript && line ~ /^[Tt][Aa][Rr][Gg][Ee][Tt]=/) {
        target = substr(line, 8)
      } else if (inScript && line ~ /^[Ff][Ll][Aa][Gg][Ss]=/) {
        flags = substr(line, 7) + 0
      }
      next
    }
    FNR == 1 { close1(); n = 0; seen = 0 }
    {
      line = $0; sub(/\r$/, "", line)
      if (scriptHeader(line)) {
        seen++
        if (seen == found) { rule(n++, 131856); rule(n++, 525136) }
        printf "[script%02d]\r\n", n++
        next
      }
      print
    }
    END { if (!found) { rule(n++, 131856); rule(n++, 525136) } }
  ' "$profile" "$profile" >"$profile.tmp"
  mv "$profile.tmp" "$profile"
fi
echo "fax reception demo ready: fax number 0126 (contact Max Muster)"
