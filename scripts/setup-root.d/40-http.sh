#!/usr/bin/env bash
# 40-http.sh ROOT BINDIR: the web server of `make run`.
#
# When the profile has no section [http], adds it (online, with the
# self-signed key pair below for TLS hosts) and the host [http00]: plain
# HTTP on port 8080 for every host name, serving ROOT/www/ to local and
# private peers, with PHP pages run by Debian's php-cgi. The page template
# ROOT/www/status.dbhtml (also served as /status.html) shows the server-wide
# data source. The key pair ROOT/lib/ZUVABOX/http/{cert,key}.pem is made
# when missing (CN localhost, valid for 10 years). Existing files and
# sections are kept as they are. ROOT/cgi-bin/ holds links to the CGI
# tools kelvo, tovan and velko of BINDIR and nothing else: a request may
# start what lies there. wemba is left out, since its page shows the
# server's whole environment to whoever asks; link it by hand to diagnose.
set -euo pipefail
root=$1
bindir=$2
mkdir -p "$root/cgi-bin"
for tool in kelvo tovan velko; do
  ln -sfn "$bindir/$tool" "$root/cgi-bin/$tool"
done
profile=$root/lib/ZUVABOX/zuva.zbp
tls=$root/lib/ZUVABOX/http
www=$root/www
mkdir -p "$www" "$tls"
if [[ ! -e $www/index.html ]]; then
  printf '%s\n' '<!DOCTYPE html>' '<html><head><title>ZUVABOX</title></head>' \
    '<body><h1>ZUVABOX</h1><p>The web server of this box is running.</p></body></html>' \
    >"$www/index.html"
fi
if [[ ! -e $www/status.dbhtml ]]; then
  cat >"$www/status.dbhtml" <<'PAGE'
<!DOCTYPE html>
<html><head><title>ZUVABOX data source</title></head>
<body><h1>ZUVABOX</h1>
<SELECT sqlite_version() AS version><p>The data source answers: SQLite $version$.</p><ELSE><p>The data source does not answer: $error$</p></SELECT>
<p>Its tables:</p>
<ol><SELECT name FROM sqlite_master WHERE type='table' ORDER BY name><li>$name$</li><ELSE><li>none yet</li></SELECT></ol>
<IF "$name$"><p>Hello, $name$.</p></IF>
</body></html>
PAGE
fi
if [[ ! -e $tls/key.pem || ! -e $tls/cert.pem ]]; then
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$tls/key.pem" -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 -days 3650 \
    -out "$tls/cert.pem" 2>/dev/null)
  echo "web server key pair ready: $tls"
fi
[[ -e $profile ]] || exit 0
grep -qi '^\[http\]' "$profile" && exit 0
printf '%s\r\n' \
  '[http]' 'online=yes' 'version=3' "certfile=$tls/cert.pem" "keyfile=$tls/key.pem" \
  'php-cgi=/usr/bin/php-cgi' "cgi-bin=$root/cgi-bin" \
  '[http00]' "docroot=$www/" 'port=8080' >>"$profile"
echo "web server profile ready: http://127.0.0.1:8080/"
