#!/usr/bin/python3
"""Prints the MIME tree of a queued mail as the standard email package sees it.

One line per part: depth, content type, filename, transfer encoding and the
sha256 of the decoded payload; then the decoded subject. Defects found by the
parser are printed as DEFECT lines, so the caller sees them.

With --text, each text part is printed once more decoded ("TEXT", its type,
its charset and the hex of its UTF-8 form) and each Content-ID ("CID").
"""
import email
import email.header
import email.policy
import hashlib
import sys

TEXT = "--text" in sys.argv[2:]
raw = open(sys.argv[1], "rb").read()
# The spool holds the transfer form: dots at line starts are doubled.
lines = raw.split(b"\r\n")
unstuffed = b"\r\n".join(l[1:] if l.startswith(b".") else l for l in lines)
msg = email.message_from_bytes(unstuffed, policy=email.policy.compat32)


def walk(part, depth):
    for d in part.defects:
        print("DEFECT", type(d).__name__)
    payload = b"" if part.is_multipart() else part.get_payload(decode=True) or b""
    print(depth, part.get_content_type(), part.get_filename() or "-",
          (part.get("Content-Transfer-Encoding") or "-").lower(),
          hashlib.sha256(payload).hexdigest())
    if TEXT and part.get("Content-ID"):
        print("CID", part.get("Content-ID"))
    if TEXT and part.get_content_maintype() == "text":
        charset = part.get_content_charset() or "us-ascii"
        print("TEXT", part.get_content_type(), charset, payload.decode(charset).encode("utf-8").hex())
    if part.is_multipart():
        for sub in part.get_payload():
            walk(sub, depth + 1)


walk(msg, 0)
subject = str(email.header.make_header(email.header.decode_header(msg["Subject"])))
print("SUBJECT", subject.encode("utf-8").hex())
print("HEADERS", ",".join(msg.keys()))
