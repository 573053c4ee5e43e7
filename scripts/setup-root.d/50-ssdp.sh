#!/usr/bin/env bash
# 50-ssdp.sh ROOT BINDIR: SSDP of `make run`.
#
# When the profile has no section [ssdp], adds it with a new uuid and the
# description server's folder ROOT/htdocs/ssdp/ (the server works in its
# program folder, so the default "./htdocs/ssdp" would point there), and
# writes the device description zuvabox.xml whose UDN carries that uuid.
# Existing files and sections are kept as they are.
set -euo pipefail
root=$1
profile=$root/lib/ZUVABOX/zuva.zbp
docroot=$root/htdocs/ssdp
[[ -e $profile ]] || exit 0
grep -qi '^\[ssdp\]' "$profile" && exit 0
uuid=$(cat /proc/sys/kernel/random/uuid)
mkdir -p "$docroot"
if [[ ! -e $docroot/zuvabox.xml ]]; then
  cat >"$docroot/zuvabox.xml" <<XML
<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>
    <friendlyName>ZUVABOX</friendlyName>
    <manufacturer>ZUVABOX</manufacturer>
    <modelName>ZUVABOX</modelName>
    <modelNumber>3.0.27</modelNumber>
    <UDN>uuid:$uuid</UDN>
  </device>
</root>
XML
fi
printf '%s\r\n' '[ssdp]' 'disable=no' "uuid=$uuid" "docroot=$docroot/" >>"$profile"
echo "SSDP profile ready: uuid $uuid, description $docroot/zuvabox.xml"
