#!/usr/bin/python3
"""`make run` stopped with Ctrl-C, as a person at a terminal stops it.

make runs the real Makefile's `run` recipe (its build prerequisite taken as
done: the test build's programs stand in for the run build) on a fresh data
root, in a network namespace of its own so that the server's ports meet no
other test, on a pseudo-terminal as the foreground job. Once the server's
dialog handling runs, the terminal's interrupt character is typed; make
must end with status 0 and without an error line, after server and capisim
stopped cleanly.

Usage: makerun_stop_test.py SOURCE_DIR BIN_DIR. Exit 77 (skipped) where no
network namespace can be made.
"""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77


def read_until(fd, text, seconds, seen):
    """Reads the terminal into seen until text appears, it ends or the time
    is up; True when text appeared."""
    end = time.monotonic() + seconds
    while text not in seen[0]:
        left = end - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:
            return False
        if not data:
            return False
        seen[0] += data.decode("latin-1")
    return True


def main():
    source, bindir = sys.argv[1], sys.argv[2]
    if os.environ.get("ZT_IN_NAMESPACE") != "1":
        if shutil.which("unshare") is None:
            print("unshare is missing: skipped")
            return SKIP
        command = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
        probe = subprocess.run(command + ["true"], capture_output=True)
        if probe.returncode != 0:
            print("no network namespace: skipped", probe.stderr.decode(errors="replace"))
            return SKIP
        env = dict(os.environ, ZT_IN_NAMESPACE="1")
        return subprocess.run(command + [sys.executable] + sys.argv, env=env).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    top = tempfile.mkdtemp(prefix="zuvatest-makerun.")
    try:
        for name in ("Makefile", "scripts", "dialog"):
            os.symlink(os.path.join(source, name), os.path.join(top, name))
        os.makedirs(os.path.join(top, "build", "run"))
        os.symlink(bindir, os.path.join(top, "build", "run", "bin"))
        env = {k: v for k, v in os.environ.items() if k not in ("ZUVA_ROOT", "MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
        env["TERM"] = "dumb"
        pid, fd = pty.fork()
        if pid == 0:
            # a session of its own with the terminal: make is the
            # foreground job, as in a shell
            os.chdir(top)
            os.execvpe("make", ["make", "-o", "build-run", "run"], env)
        seen = [""]
        started = read_until(fd, "Ring the box", 180, seen)
        log = os.path.join(top, "var", "lib", "ZUVABOX", "log", "zuva.log")
        # the stop is tried once dialog handling runs
        end = time.monotonic() + 120
        while started and time.monotonic() < end:
            try:
                with open(log, encoding="latin-1") as f:
                    if "dialog module started" in f.read():
                        break
            except OSError:
                pass
            time.sleep(0.1)
        os.write(fd, b"\x03")
        read_until(fd, "\0never\0", 90, seen)
        status = None
        end = time.monotonic() + 30
        while status is None and time.monotonic() < end:
            got, raw = os.waitpid(pid, os.WNOHANG)
            if got:
                status = raw
            else:
                time.sleep(0.1)
        if status is None:
            os.killpg(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
        print(seen[0])
        failures = []
        if not started:
            failures.append("the server did not start")
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            failures.append("make ended with %s" % (
                "status %d" % os.WEXITSTATUS(status) if os.WIFEXITED(status) else "signal %d" % os.WTERMSIG(status)))
        if "***" in seen[0]:
            failures.append("make reported an error")
        try:
            with open(log, encoding="latin-1") as f:
                text = f.read()
        except OSError:
            text = ""
        # the line (capisim) must outlive the server's stop
        if "ZUVA server stopped" not in text or "Emergency stop" in text:
            failures.append("no clean stop in zuva.log:\n" + text[-3000:])
        for failure in failures:
            print("FAILED: " + failure)
        return 1 if failures else 0
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
