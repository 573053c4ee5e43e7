#!/usr/bin/python3
"""Writes mails made by the standard email package into a folder.

For each case NAME: NAME.eml (the mail as sent, CR LF lines), NAME.type
(the content type the document part is found under) and NAME.doc (the
document's bytes as attached).
"""
import email.encoders
import email.policy
import random
import sys
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

out = sys.argv[1]
rnd = random.Random(7)
binary = bytes(rnd.randrange(256) for _ in range(5000))
tiff = b"II*\x00" + binary
pdf = b"%PDF-1.4\n" + binary


def head(msg):
    msg["From"] = '"Anna Muster" <anna@example.test>'
    msg["To"] = "0301234@fax.test"
    msg["Subject"] = "Fax; tsid: +49 30 1234; clip: 0301234"
    msg["Message-ID"] = "<1@example.test>"
    return msg


def write(name, msg, ctype, doc):
    with open(f"{out}/{name}.eml", "wb") as f:
        f.write(msg.as_bytes(policy=email.policy.SMTP))
    with open(f"{out}/{name}.type", "w") as f:
        f.write(ctype)
    with open(f"{out}/{name}.doc", "wb") as f:
        f.write(doc)


# A TIFF in a mixed part nested inside an alternative one.
inner = MIMEMultipart("mixed")
inner.attach(MIMEText("see the fax\n"))
inner.attach(MIMEImage(tiff, "tiff", name="page.tif"))
outer = head(MIMEMultipart("alternative"))
outer.attach(MIMEText("plain\n"))
outer.attach(inner)
write("nested", outer, "image/tiff", tiff)

# A PDF sent as octet-stream beside a text part.
mixed = head(MIMEMultipart("mixed"))
mixed.attach(MIMEText("hello\n"))
mixed.attach(MIMEApplication(pdf, "octet-stream", name="doc.pdf"))
write("octet", mixed, "application/octet-stream", pdf)

# A quoted-printable document: long lines (soft breaks), "=", trailing
# blanks and bytes above 127.
qpdoc = ("%PDF-1.4\r\n% a=b \xe4\xf6\xfc  \r\n" + "x" * 200 + "\r\nend\r\n").encode("latin-1")
part = MIMEBase("application", "pdf")
part.set_payload(qpdoc)
email.encoders.encode_quopri(part)
qp = head(MIMEMultipart("mixed"))
qp.attach(MIMEText("qp\n"))
qp.attach(part)
write("quoted", qp, "application/pdf", qpdoc)

# No closing boundary: the parts before the last boundary line stay.
mixed = head(MIMEMultipart("mixed"))
mixed.attach(MIMEApplication(pdf, "pdf", name="doc.pdf"))
mixed.attach(MIMEText("trailing text\n"))
raw = mixed.as_bytes(policy=email.policy.SMTP)
closing = ("--" + mixed.get_boundary() + "--").encode()
assert closing in raw
mixed_raw = raw[: raw.rindex(closing)]
with open(f"{out}/noclose.eml", "wb") as f:
    f.write(mixed_raw)
with open(f"{out}/noclose.type", "w") as f:
    f.write("application/pdf")
with open(f"{out}/noclose.doc", "wb") as f:
    f.write(pdf)
