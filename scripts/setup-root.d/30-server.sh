#!/usr/bin/env bash
# 30-server.sh ROOT BINDIR: the server's profile for `make run`.
#
# Writes ROOT/lib/ZUVABOX/zuva.zbp when it is missing: the CAPI adapter
# lindra.zba over the simulated controller capisim on loopback port 2662
# (scripts/start-server starts capisim there) as the line, ttsespeak.zba for
# the text tool tovan, the data source "ZUVABOX" (20-odbc.sh)
# as the server-wide database, and one rule that gives every speech call to
# the demo dialog module at any time of the week, and the prompt folders; the module records each
# call in lib/ZUVABOX/log/demo.log. An existing profile is kept as it is.
set -euo pipefail
root=$1
profile=$root/lib/ZUVABOX/zuva.zbp
[[ -e $profile ]] && exit 0
mkdir -p "$root/lib/ZUVABOX"
# prompt folders: spoken-text cache, fixed prompts, recorded prompts
prompts=$root/lib/ZUVABOX/prompts
mkdir -p "$prompts/cache" "$prompts/static" "$prompts/record"
# flags 131840 = active (0x100), answers calls (0x200), takes speech calls (0x20000)
printf '%s\r\n' \
  '[audio]' 'dll=lindra.zba' \
  '[lindra.zba]' 'capi_remote=rcapi 127.0.0.1 2662' 'debug=1' \
  '[odbc]' 'dsn=ZUVABOX' \
  '[tts]' "dll=$2/ttsespeak.zba" "pcm_dynamic=$prompts/cache" "pcm_static=$prompts/static" \
  "pcm_record=$prompts/record" \
  '[script00]' 'name=Demo Dialog' 'flags=131840' 'target=' \
  'startTime=0' 'endTime=1440' 'weekDayMask=127' \
  "resource=$root/lib/ZUVABOX/log/demo.log" >"$profile.tmp"
mv "$profile.tmp" "$profile"
echo "server profile ready: $profile"
