#!/usr/bin/env bash
# 60-smtpd.sh ROOT BINDIR: the SMTP server of `make run`.
#
# When the profile has no section [smtpd], adds it: online on the
# unprivileged ports 2525 (plain, STARTTLS) and 4465 (TLS from the first
# byte), with `secure` yes so that AUTH is taken only over TLS. TLS uses the
# key pair of section [http] (made by 40-http.sh). Existing sections are
# kept as they are.
set -euo pipefail
root=$1
profile=$root/lib/ZUVABOX/zuva.zbp
[[ -e $profile ]] || exit 0
grep -qi '^\[smtpd\]' "$profile" && exit 0
printf '%s\r\n' '[smtpd]' 'online=yes' 'port=2525' 'sslport=4465' 'secure=yes' 'acceptAll=no' >>"$profile"
echo "SMTP server profile ready: ports 2525 (STARTTLS) and 4465 (TLS)"
