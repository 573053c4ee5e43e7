#!/usr/bin/python3
"""Log-in attempts against the server's job services, all at once.

    loginflood.py --host H --dmtp P --dmtp2 P --smtp P --pdf F ATTEMPT...

ATTEMPT is kind,source,user,password,target with kind dmtp (a fax job over
DMTP, queued), riben (a call-back order over DMTP from 0301111), dmtp2 (a
fax job over DMTP/2.0, queued) or smtp (a mail to target@fax.test after
AUTH LOGIN). Each runs on a connection of its own from the source address;
all start together. Prints one line per attempt, in the order given:
"kind source status milliseconds", the time from the common start to the
final answer, and the status 0 when the connection failed.
"""
import argparse
import email.message
import http.client
import os
import smtplib
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../net/dmtp/tests"))
import dmtpclient  # noqa: E402


class SourceClient(dmtpclient.Client):
    def __init__(self, host, port, source):
        self.version = "2.0"
        self.sock = socket.create_connection((host, port), timeout=300, source_address=(source, 0))
        self.buf = b""


def attempt(args, kind, source, user, password, target, pdf, serial):
    if kind in ("dmtp", "riben"):
        c = SourceClient(args.host, args.dmtp, source)
        try:
            if kind == "dmtp":
                headers = [("to", target), ("user", user), ("pass", password), ("x-options", "32"),
                           ("content-type", "application/pdf"), ("job-guid", "flood-%s-%d" % (source, serial))]
                return c.job("ortel.zbd", headers, pdf).status
            headers = [("from", "0301111"), ("to", target), ("user", user), ("pass", password)]
            return c.job("riben.zbd", headers).status
        finally:
            c.close()
    if kind == "dmtp2":
        h = http.client.HTTPConnection(args.host, args.dmtp2, timeout=300, source_address=(source, 0))
        h.request("POST", "/ortel.zbd", body=pdf, headers={
            "X-DM-Auth": "1", "X-DM-User": user, "X-DM-Pass": password, "X-DM-To": target,
            "X-DM-Options": "32", "X-DM-Job-GUID": "flood2-%s-%d" % (source, serial),
            "Content-Type": "application/pdf"})
        status = h.getresponse().status
        h.close()
        return status
    if kind == "smtp":
        m = email.message.EmailMessage()
        m["From"] = "%s@example.test" % user
        m["To"] = "%s@fax.test" % target
        m["Subject"] = "Fax"
        m["Message-Id"] = "<flood-%s-%d@example.test>" % (source, serial)
        m.set_content("Fax")
        m.add_attachment(pdf, maintype="application", subtype="pdf", filename="doc.pdf")
        s = smtplib.SMTP(args.host, args.smtp, timeout=300, source_address=(source, 0))
        try:
            s.ehlo("flood.test")
            s.login(user, password)
            s.send_message(m)
            return 250
        except smtplib.SMTPResponseException as e:
            return e.smtp_code
        finally:
            try:
                s.quit()
            except Exception:
                pass
    raise ValueError(kind)


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--dmtp", type=int, default=0)
    p.add_argument("--dmtp2", type=int, default=0)
    p.add_argument("--smtp", type=int, default=0)
    p.add_argument("--pdf", required=True)
    p.add_argument("attempts", nargs="+")
    args = p.parse_args(argv)
    with open(args.pdf, "rb") as f:
        pdf = f.read()
    results = [None] * len(args.attempts)
    start = threading.Barrier(len(args.attempts) + 1)
    began = [0.0]

    def run(i, spec):
        kind, source, user, password, target = spec.split(",")
        start.wait()
        try:
            status = attempt(args, kind, source, user, password, target, pdf, i)
        except Exception as e:  # a failed connection shows as status 0
            print("attempt %d: %r" % (i, e), file=sys.stderr)
            status = 0
        results[i] = (kind, source, status, int((time.monotonic() - began[0]) * 1000))

    threads = [threading.Thread(target=run, args=(i, s)) for i, s in enumerate(args.attempts)]
    for t in threads:
        t.start()
    began[0] = time.monotonic()
    start.wait()
    for t in threads:
        t.join()
    for r in results:
        print("%s %s %d %d" % r)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
