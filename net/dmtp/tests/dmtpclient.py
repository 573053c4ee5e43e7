#!/usr/bin/python3
"""A small DMTP client (docs/dmtp.md): as a module and from the command line.

    dmtpclient.py [--host H] [--port P] [--version 1.1] options
    dmtpclient.py [--host H] [--port P] [--to N] [--from N] [--header k=v]...
                  [--file F] [--content-type T] [--count K] MODULE

Prints every line of each answer; exit code 0 when every final status is
below 400. --count sends K jobs one after the other on one connection.
"""
import argparse
import socket
import ssl
import sys
import time


class Answer:
    def __init__(self):
        self.progress = []  # (code, line) of the lines below 200
        self.status = 0
        self.reason = ""
        self.headers = {}
        self.body = b""
        self.lines = []
        self.first_progress = None  # seconds from the request to the first progress line


class Client:
    def __init__(self, host="127.0.0.1", port=7667, version="1.1", tls=None, timeout=120):
        self.version = version
        self.sock = socket.create_connection((host, port), timeout=timeout)
        if tls is not None:
            self.sock = tls.wrap_socket(self.sock, server_hostname=host)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def _exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def request(self, method, target, headers=(), content=b""):
        lines = ["%s %s DMTP/%s" % (method, target, self.version)]
        for name, value in headers:
            lines.append("%s: %s" % (name, value))
        if content:
            lines.append("content-length: %d" % len(content))
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + content
        started = time.monotonic()
        self.sock.sendall(data)
        return self.read_answer(started)

    def read_answer(self, started=None):
        a = Answer()
        while True:
            line = self._line()
            a.lines.append(line)
            parts = line.split(" ", 2)
            if len(parts) < 2 or not parts[0].upper().startswith("DMTP/"):
                raise ValueError("not a status line: %r" % line)
            code = int(parts[1])
            if code < 200:
                a.progress.append((code, line))
                if code != 100 and a.first_progress is None and started is not None:
                    a.first_progress = time.monotonic() - started
                continue
            a.status = code
            a.reason = parts[2] if len(parts) > 2 else ""
            break
        while True:
            line = self._line()
            a.lines.append(line)
            if line == "":
                break
            name, _, value = line.partition(":")
            a.headers[name.strip().lower()] = value.strip()
        length = int(a.headers.get("content-length", "0"))
        if length:
            a.body = self._exact(length)
        return a

    def options(self):
        return self.request("OPTIONS", "*")

    def job(self, module, headers=(), content=b""):
        return self.request("SEND", module, headers, content)


def main(argv):
    p = argparse.ArgumentParser(description="DMTP client")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=7667)
    p.add_argument("--version", default="1.1")
    p.add_argument("--tls", action="store_true", help="TLS (certificate not checked)")
    p.add_argument("--to")
    p.add_argument("--from", dest="source")
    p.add_argument("--header", action="append", default=[], help="name=value")
    p.add_argument("--file")
    p.add_argument("--content-type")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("target", help="options, or the module file name (ortel.zbd, riben.zbd)")
    args = p.parse_args(argv)
    tls = None
    if args.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
    headers = []
    if args.to:
        headers.append(("to", args.to))
    if args.source:
        headers.append(("from", args.source))
    if args.content_type:
        headers.append(("content-type", args.content_type))
    for h in args.header:
        name, _, value = h.partition("=")
        headers.append((name, value))
    content = open(args.file, "rb").read() if args.file else b""
    c = Client(args.host, args.port, args.version, tls)
    worst = 0
    try:
        for _ in range(args.count):
            if args.target.lower() == "options":
                a = c.options()
            else:
                a = c.job(args.target, headers, content)
            for line in a.lines:
                print(line)
            if a.body:
                sys.stdout.write(a.body.decode("latin-1") + "\n")
            worst = max(worst, a.status)
    finally:
        c.close()
    return 0 if worst < 400 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
