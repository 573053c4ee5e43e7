#!/usr/bin/python3
"""dmtp_bench.py [BINDIR]: DMTP jobs through `zuva +r` with the stub job module.

Sets up a data root and a program folder of its own (zuva, simline.zba, the
stub module as ortel.zbd), starts the server and runs C parallel clients
(1 to 256), each on one kept connection, for DURATION seconds per case:
jobs that the stub finishes at once ("echo") and jobs that report 101 at
once and finish after 2 s ("later"). Prints jobs per second, the time to the
first progress line, and the floor of the one-second watch: C clients get at
most C jobs per second, since the service looks at a job once a second.
Not a test; run by hand on an idle machine:
    bench/dmtp_bench.py build/run/bin
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net", "dmtp", "tests"))
import dmtpclient  # noqa: E402

DURATION = float(os.environ.get("DURATION", "10"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def setup(bindir, work):
    prog = os.path.join(work, "prog")
    lib = os.path.join(work, "root", "lib", "ZUVABOX")
    os.makedirs(prog)
    os.makedirs(os.path.join(lib, "log"))
    for name in ("zuva", "simline.zba"):
        shutil.copy2(os.path.join(bindir, name), prog)
    shutil.copy2(os.path.join(bindir, "dmtpstub.zbd"), os.path.join(prog, "ortel.zbd"))
    port = free_port()
    rule = "[script00]\r\nname=DMTP stub ortel\r\nflags=%d\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\n" % (
        0x100 | 0x200 | 0x100000)
    with open(os.path.join(lib, "zuva.zbp"), "w", newline="") as f:
        # All 256 clients come from one address: both caps go out of the way,
        # or the figures would count refusals.
        f.write("[audio]\r\ndll=simline.zba\r\n[dmtp]\r\nport=%d\r\nconntype=2\r\n"
                "maxConnections=1024\r\nmaxConnectionsPerPeer=1024\r\n%s" % (port, rule))
    return prog, lib, port


def run_case(port, clients, script):
    stop = time.monotonic() + DURATION
    counts = [0] * clients
    firsts = []
    failures = [0]
    lock = threading.Lock()

    def worker(i):
        try:
            c = dmtpclient.Client("127.0.0.1", port, timeout=120)
        except OSError:
            with lock:
                failures[0] += 1
            return
        try:
            while time.monotonic() < stop:
                a = c.job("ortel.zbd", [("to", script)])
                if a.status != 200:
                    with lock:
                        failures[0] += 1
                    break
                counts[i] += 1
                if a.first_progress is not None:
                    with lock:
                        firsts.append(a.first_progress)
        except (OSError, EOFError, ValueError):
            with lock:
                failures[0] += 1
        finally:
            c.close()

    started = time.monotonic()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    jobs = sum(counts)
    first = statistics.median(firsts) if firsts else float("nan")
    return jobs / elapsed, first, failures[0]


def main():
    bindir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/run/bin")
    work = tempfile.mkdtemp(prefix="dmtpbench-")
    server = None
    try:
        prog, lib, port = setup(bindir, work)
        env = dict(os.environ, ZUVA_ROOT=os.path.join(work, "root"))
        server = subprocess.Popen([os.path.join(prog, "zuva"), "+r"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        log = os.path.join(lib, "log", "zuva.log")
        for _ in range(600):
            if os.path.exists(log) and "dialog module started" in open(log, encoding="latin-1").read():
                break
            time.sleep(0.1)
        else:
            sys.exit("server did not start dialog handling")
        print("%8s %8s %10s %12s %14s %9s" % ("clients", "script", "jobs/s", "floor C/s", "first line s", "failed"))
        for clients in (1, 4, 16, 64, 256):
            for script in ("echo", "later"):
                rate, first, failed = run_case(port, clients, script)
                print("%8d %8s %10.1f %12d %14.2f %9d" % (clients, script, rate, clients, first, failed), flush=True)
                if failed:
                    sys.exit("FAILED: %d requests refused or broken with %d clients (%s)" % (failed, clients, script))
    finally:
        if server:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(60)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
