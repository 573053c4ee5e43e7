#!/usr/bin/python3
"""A scripted SMTP relay for the client's tests, on aiosmtpd.

STARTTLS is required before MAIL, AUTH is offered only over TLS and required
for relaying. Every command is written to <dir>/commands.log as
"<tls 0/1> <command line>", with the argument of AUTH hidden; every accepted
mail goes to <dir>/mail-<n>.eml with its envelope in <dir>/mail-<n>.env.

Variants change one answer:
  ok           the relay as described
  starttls454  STARTTLS answered "454 TLS not available" (TLS and AUTH not required)
  mail555      MAIL answered 555 once; the retry's extra brackets are taken off
  mail550      MAIL answered 550
  rcpt550      RCPT answered 550
  rcpt450      RCPT answered 450
  silent-data  no answer after the end of the data
  noauth-tls   TLS and AUTH not offered at all (plain relay)
  auth-notls   no TLS, yet AUTH offered and required in clear (a password
               sent there shows as "0 AUTH")
  starttls-cut-once     the first STARTTLS answered 220, then the connection cut
  starttls-silent-once  the first STARTTLS not answered at all
  starttls421-once      the first STARTTLS answered 421, then the connection closed
  starttls-extra        a line "250 injected" sent in clear right behind the 220 to
                        STARTTLS, in the same write, before the handshake

Usage: smtp_relay.py DIR CERT KEY VARIANT USER PASS; prints the port.
"""
import asyncio
import os
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

out_dir, cert, key, variant, user, password = sys.argv[1:7]
counter = [0]
hiccups = [0]  # STARTTLS hiccups of the "-once" variants, over all sessions


def note(server, line):
    with open(os.path.join(out_dir, "commands.log"), "a") as f:
        f.write("%d %s\n" % (1 if server._tls_protocol else 0, line))


class Relay(SMTP):
    async def push(self, status):
        if variant == "starttls-extra" and status == "220 Ready to start TLS":
            status = "220 Ready to start TLS\r\n250 injected"
        return await super().push(status)

    async def smtp_EHLO(self, arg):
        note(self, "EHLO " + arg)
        return await super().smtp_EHLO(arg)

    async def smtp_STARTTLS(self, arg):
        note(self, "STARTTLS")
        if variant == "starttls454":
            await self.push("454 4.7.0 TLS not available")
            return
        if variant.endswith("-once") and hiccups[0] == 0:
            hiccups[0] += 1
            if variant == "starttls-silent-once":
                await asyncio.sleep(3600)
                return
            if variant == "starttls421-once":
                await self.push("421 4.3.2 Shutting down")
            else:
                await self.push("220 Ready to start TLS")
            self.transport.close()
            return
        return await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        note(self, "AUTH " + arg.split()[0] if arg else "AUTH")
        return await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        note(self, "MAIL " + arg)
        if variant == "mail555":
            if not getattr(self, "_refused_once", False):
                self._refused_once = True
                await self.push("555 5.5.4 Syntax error")
                return
            # The client's second form wraps the sender in one more pair of
            # brackets; take it off, so the mail goes on.
            if arg.upper().startswith("FROM:<<") and arg.endswith(">>"):
                arg = "FROM:" + arg[6:-1]
        if variant == "mail550":
            await self.push("550 5.7.1 Sender refused")
            return
        return await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        note(self, "RCPT " + arg)
        if variant == "rcpt550":
            await self.push("550 5.1.1 No such user")
            return
        if variant == "rcpt450":
            await self.push("450 4.2.0 Try later")
            return
        return await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        note(self, "DATA")
        return await super().smtp_DATA(arg)


class Handler:
    async def handle_DATA(self, server, session, envelope):
        if variant == "silent-data":
            await asyncio.sleep(3600)
        counter[0] += 1
        base = os.path.join(out_dir, "mail-%d" % counter[0])
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w") as f:
            f.write("%s\n%s\n" % (envelope.mail_from, ",".join(envelope.rcpt_tos)))
        return "250 2.0.0 Queued"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
          and auth_data.password.decode() == password)
    return AuthResult(success=ok)


class RelayController(Controller):
    def _trigger_server(self):
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()

    def factory(self):
        plain = variant in ("noauth-tls", "starttls454")
        clear_auth = variant == "auth-notls"
        return Relay(self.handler,
                     hostname="relay.test",
                     tls_context=None if plain or clear_auth else tls,
                     require_starttls=not plain and not clear_auth,
                     auth_required=not plain,
                     auth_require_tls=not clear_auth,
                     authenticator=None if plain else authenticator,
                     decode_data=False)


tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
tls.load_cert_chain(cert, key)
controller = RelayController(Handler(), hostname="127.0.0.1", port=0)
controller.start()
port = controller.server.sockets[0].getsockname()[1]
print(port, flush=True)
try:
    while True:
        time.sleep(3600)
except KeyboardInterrupt:
    pass
