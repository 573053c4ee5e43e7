#!/usr/bin/env bash
# 35-jobrules.sh ROOT BINDIR: the rules of the call-back order module and of
# the fax queue in the profile of a data root (30-server.sh writes it).
#
# Each rule is added under the next free [scriptNN] section when no rule of
# that name exists yet, so a profile made before gets them as well and one
# that has them keeps its own:
#   "ZUVABOX Riben"             riben.zbd: call-back orders from DMTP clients
#   "ZUVABOX Faxwarteschlange"  dunmor.zbd: timed, every minute, hands the
#                               due jobs of the fax queue to the fax module
# The fax queue needs the spool folder "fax.out" (section [spool]); it is
# made and set when the profile has none.
set -euo pipefail
root=$1
profile=$root/lib/ZUVABOX/zuva.zbp
[[ -e $profile ]] || exit 0

has_rule() { grep -qi "^name=$1"$'\r'"\?\$" "$profile"; }
next_section() {
  local n=0
  while grep -qi "^\[script$(printf '%02d' "$n")\]" "$profile"; do n=$((n + 1)); done
  printf 'script%02d' "$n"
}
append() { printf '%s\r\n' "$@" >>"$profile"; }

# A profile that does not end with a line break gets one first.
[[ -s $profile && $(tail -c1 "$profile" | od -An -c | tr -d ' ') != '\n' ]] && printf '\r\n' >>"$profile"

if ! grep -qi '^fax\.out=' "$profile"; then
  mkdir -p "$root/spool/fax.out"
  if grep -qi '^\[spool\]' "$profile"; then
    # into the section that exists
    awk -v line="fax.out=$root/spool/fax.out" '{ print }
      !done && tolower($0) ~ /^\[spool\]\r?$/ { printf "%s\r\n", line; done = 1 }' \
      "$profile" >"$profile.tmp"
    mv "$profile.tmp" "$profile"
  else
    append '[spool]' "fax.out=$root/spool/fax.out"
  fi
fi
# flags 1050395 = active (0x100) and the module's 0x10061B: additional line,
# audio, text-to-speech, ODBC, answers calls, places calls, network requests
if ! has_rule 'ZUVABOX Riben'; then
  append "[$(next_section)]" 'name=ZUVABOX Riben' 'flags=1050395' 'target=' \
    'startTime=0' 'endTime=1440' 'weekDayMask=127'
fi
# flags 10512 = active (0x100), ODBC (0x10), timed (0x800), internal (0x2000)
if ! has_rule 'ZUVABOX Faxwarteschlange'; then
  append "[$(next_section)]" 'name=ZUVABOX Faxwarteschlange' 'flags=10512' 'repeat=1' \
    'startTime=0' 'endTime=1440' 'weekDayMask=127'
fi
