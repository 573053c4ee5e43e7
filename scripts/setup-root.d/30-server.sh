#!/usr/bin/env bash
# 30-server.sh ROOT BINDIR: the server's profile for `make run`.
#
# Writes ROOT/lib/ZUVABOX/zuva.zbp when it is missing: the CAPI adapter
# lindra.zba over the simulated controller capisim on loopback port 2662
# (scripts/start-server starts capisim there) as the line, ttsespeak.zba for
# the text tool tovan, the data source "ZUVABOX" (20-odbc.sh)
# as the server-wide database, the prompt folders and three rules: speech
# calls to 0124 go to the voicemail (its demo rows: 60-voicemail.sh), to 0125
# to call-through and call-back (70-merlo.sh), every other speech call to
# the demo dialog module, at any time of the week; the demo
# module records each call in lib/ZUVABOX/log/demo.log. Mails wait in
# ROOT/spool/ (the relay named, 127.0.0.1:2525, is one a person may start;
# without it they stay there). An existing profile is kept as it is.
set -euo pipefail
root=$1
profile=$root/lib/ZUVABOX/zuva.zbp
[[ -e $profile ]] && exit 0
mkdir -p "$root/lib/ZUVABOX"
# prompt folders: spoken-text cache, fixed prompts, recorded prompts
prompts=$root/lib/ZUVABOX/prompts
mkdir -p "$prompts/cache" "$prompts/static" "$prompts/record"
mkdir -p "$root/spool"
# flags 131840 = active (0x100), answers calls (0x200), takes speech calls
# (0x20000); 131856 with the rule's database (0x10); 132891 active with the
# call-through module's 0x2061B (additional line, audio, text-to-speech,
# ODBC, answers and places calls, speech calls)
printf '%s\r\n' \
  '[audio]' 'dll=lindra.zba' \
  '[lindra.zba]' 'capi_remote=rcapi 127.0.0.1 2662' 'debug=1' \
  '[odbc]' 'dsn=ZUVABOX' \
  '[tts]' "dll=$2/ttsespeak.zba" "pcm_dynamic=$prompts/cache" "pcm_static=$prompts/static" \
  "pcm_record=$prompts/record" \
  '[smtp]' 'online=yes' "outpath=$root/spool/" 'mailer=127.0.0.1:2525' 'from=zuvabox@localhost' \
  '[script00]' 'name=ZUVABOX Voicemail' 'flags=131856' 'target=0124' 'dsn=ZUVABOX' \
  'startTime=0' 'endTime=1440' 'weekDayMask=127' \
  '[script01]' 'name=ZUVABOX Merlo' 'flags=132891' 'target=0125' 'dsn=ZUVABOX' 'source=remote' \
  'startTime=0' 'endTime=1440' 'weekDayMask=127' \
  '[script02]' 'name=Demo Dialog' 'flags=131840' 'target=' \
  'startTime=0' 'endTime=1440' 'weekDayMask=127' \
  "resource=$root/lib/ZUVABOX/log/demo.log" >"$profile.tmp"
mv "$profile.tmp" "$profile"
echo "server profile ready: $profile"
