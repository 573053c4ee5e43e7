#!/usr/bin/python3
"""A loopback HTTP peer for the job notification request.

http_peer.py LOG STATUS[,STATUS...]: listens on a free port of 127.0.0.1,
prints the port, then answers each GET with the next status of the list
(the last one repeats) and appends "<target> <User-Agent>" to LOG.
"""
import http.server
import sys

log_path = sys.argv[1]
statuses = [int(s) for s in sys.argv[2].split(",")]
served = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        global served
        with open(log_path, "a") as log:
            log.write("%s %s\n" % (self.path, self.headers.get("User-Agent")))
        status = statuses[min(served, len(statuses) - 1)]
        served += 1
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
