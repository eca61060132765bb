#!/usr/bin/env python3
"""Resident memory and CPU of velkd under dashboard loads. Prints figures; never judges them.

  bench/dashboard_memory.py VELKD [--only NAME ...] [--connections N] [--signins M]
                            [--upload-seconds S] [--hold S] [--settle S] [--uploads K]
                            [--upload-mib X] [--timed-mib Y] [--repeat R]

Each scenario runs its own VELKD (serve-only, the local clock, the simulated system clock,
everything on 127.0.0.1) with a temporary configuration folder, reads its VmRSS from /proc when the
dashboard answers (idle) and prints one line of figures:
  anonymous_uploads  N connections without a session each announce a 128 MiB upload and send its
                     bytes as fast as velkd takes them (highest RSS over S seconds, RSS after), then
                     M sign-ins of the admin login one after the other (each an Argon2 check);
  signin_bodies      N connections without a session each announce a 2 MiB sign-in body, send all
                     of it but the last byte and hold the connection for --hold seconds, while a
                     request of the page's own is tried every 0.2 s (how many failed); the highest
                     RSS while held and the RSS --settle seconds after they are closed;
  signed_uploads     K uploads of X MiB at once from a signed-in session, each sent whole (highest
                     RSS, time until the last answer, RSS --settle seconds after);
  upload_time        one Y MiB upload from a signed-in session, R times: the wall time from its
                     first byte to its answer and the CPU time velkd spent meanwhile (median).
The processes it starts are stopped by their PID.
"""

import argparse
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
UPLOAD = 128 * MIB
LOGIN = b'{"username":"admin","password":"plovidu"}'
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def cpu_seconds(pid):
    """User and system time of the whole process (all threads)."""
    with open("/proc/%d/stat" % pid, encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def read_answer(s):
    """The status line and headers of one answer, and its body by Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def request(port, text, body=b"", timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(text.encode("ascii") + body)
        return read_answer(s)


def login_head(length):
    return ("POST /api/login HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % length)


def upload_head(length, cookie=None):
    return ("POST /api/update/upload HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n%s"
            "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
            % ("Cookie: %s\r\n" % cookie if cookie else "", length))


def sign_in(port):
    answer = request(port, login_head(len(LOGIN)), LOGIN)
    for line in answer.split(b"\r\n"):
        if line.lower().startswith(b"set-cookie:"):
            return line.split(b":", 1)[1].split(b";")[0].strip().decode("ascii")
    sys.exit("cannot sign in: %r" % answer[:200])


class Velkd:
    """VELKD on a configuration folder of its own, until the block ends."""

    def __init__(self, binary):
        self.folder = tempfile.mkdtemp(prefix="velk_dashboard_memory.")
        ntp, self.port = free_port(), free_port()
        config = os.path.join(self.folder, "riduzud.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write('mode = "serve-only"\n\n[server]\nlisten = ["127.0.0.1:%d"]\n\n'
                    '[local_clock]\nenabled = true\n\n[dashboard]\nenabled = true\n'
                    'listen = "127.0.0.1:%d"\n\n[updates]\ncheck = false\n' % (ntp, self.port))
        env = dict(os.environ, VELKD_CLOCK="simulated", NO_COLOR="1")
        self.proc = subprocess.Popen([binary, "--config", config], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        end = time.time() + 20
        while time.time() < end:
            if self.proc.poll() is not None:
                sys.exit("velkd ended early with status %d" % self.proc.returncode)
            try:
                if request(self.port, "GET /api/session HTTP/1.1\r\nHost: localhost\r\n\r\n",
                           timeout=2).startswith(b"HTTP/1.1 200"):
                    time.sleep(1)
                    return self
            except OSError:
                time.sleep(0.1)
        sys.exit("the dashboard did not answer")

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    @property
    def pid(self):
        return self.proc.pid

    def rss(self):
        return rss_mib(self.pid)


def watch_peak(v, running):
    """The highest RSS while `running()` holds, sampled every 50 ms."""
    peak = 0.0
    while running():
        peak = max(peak, v.rss())
        time.sleep(0.05)
    return max(peak, v.rss())


def anonymous_uploader(port, stop, answered):
    piece = b"u" * MIB
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(upload_head(UPLOAD).encode("ascii"))
            s.setblocking(False)
            sent = 0
            while not stop.is_set():
                readable, writable, _ = select.select([s], [s] if sent < UPLOAD else [], [], 0.2)
                if readable:
                    if s.recv(65536)[:12] == b"HTTP/1.1 401":
                        answered.append(1)
                    break
                if writable:
                    sent += s.send(piece[:UPLOAD - sent])
    except OSError:
        pass


def anonymous_uploads(args):
    with Velkd(args.velkd) as v:
        idle = v.rss()
        stop = threading.Event()
        answered = []
        threads = [threading.Thread(target=anonymous_uploader, args=(v.port, stop, answered))
                   for _ in range(args.connections)]
        for t in threads:
            t.start()
        until = time.time() + args.upload_seconds
        loaded = watch_peak(v, lambda: time.time() < until)
        stop.set()
        for t in threads:
            t.join()
        time.sleep(1)
        after_uploads = v.rss()
        ok = 0
        started = time.time()
        for _ in range(args.signins):
            # Sign-ins from one address are throttled after five failures only; these succeed.
            ok += request(v.port, login_head(len(LOGIN)), LOGIN).startswith(b"HTTP/1.1 200")
        took = time.time() - started
        time.sleep(1)
        print("anonymous_uploads idle_mib=%.1f uploads=%d refused=%d peak_mib=%.1f "
              "after_uploads_mib=%.1f signins=%d signed_in=%d signin_ms=%.0f after_signins_mib=%.1f"
              % (idle, args.connections, len(answered), loaded, after_uploads, args.signins, ok,
                 1000.0 * took / max(args.signins, 1), v.rss()), flush=True)


def signin_bodies(args):
    length = 2 * MIB
    with Velkd(args.velkd) as v:
        idle = v.rss()
        held = []
        for _ in range(args.connections):
            try:
                s = socket.create_connection(("127.0.0.1", v.port), timeout=5)
                s.sendall(login_head(length).encode("ascii"))
                s.setblocking(False)
                held.append([s, 0])
            except OSError:
                pass
        # All but the last byte of each body, as fast as velkd takes them, then hold.
        piece = b"x" * (length - 1)
        stop = threading.Event()
        tried, failed = [0], [0]

        def probe():
            while not stop.is_set():
                tried[0] += 1
                try:
                    if not request(v.port, "GET /api/session HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                   timeout=2).startswith(b"HTTP/1.1 200"):
                        failed[0] += 1
                except OSError:
                    failed[0] += 1
                time.sleep(0.2)

        prober = threading.Thread(target=probe)
        prober.start()
        peak = 0.0
        until = time.time() + args.hold
        while time.time() < until:
            pending = [h for h in held if h[1] < len(piece)]
            if pending:
                _, writable, _ = select.select([], [h[0] for h in pending], [], 0.05)
                for h in pending:
                    if h[0] in writable:
                        try:
                            h[1] += h[0].send(piece[h[1]:h[1] + 4 * MIB])
                        except OSError:
                            h[1] = len(piece)  # closed by velkd
            else:
                time.sleep(0.05)
            peak = max(peak, v.rss())
        stop.set()
        prober.join()
        for s, _ in held:
            s.close()
        time.sleep(args.settle)
        print("signin_bodies idle_mib=%.1f connections=%d body=%d peak_mib=%.1f "
              "own_requests=%d own_failed=%d after_%gs_mib=%.1f"
              % (idle, len(held), length, peak, tried[0], failed[0], args.settle, v.rss()),
              flush=True)


def upload(port, cookie, size, piece):
    """Sends one upload whole and reads its answer: (status line, seconds from first byte)."""
    with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
        started = time.time()
        s.sendall(upload_head(size, cookie).encode("ascii"))
        sent = 0
        while sent < size:
            n = min(len(piece), size - sent)
            s.sendall(piece[:n])
            sent += n
        answer = read_answer(s)
        return answer.split(b"\r\n", 1)[0].decode("ascii", "replace"), time.time() - started


def signed_uploads(args):
    size = int(args.upload_mib * MIB)
    piece = b"p" * (4 * MIB)
    with Velkd(args.velkd) as v:
        idle = v.rss()
        cookie = sign_in(v.port)
        results = []
        threads = [threading.Thread(target=lambda: results.append(upload(v.port, cookie, size, piece)))
                   for _ in range(args.uploads)]
        started = time.time()
        for t in threads:
            t.start()
        peak = watch_peak(v, lambda: any(t.is_alive() for t in threads))
        took = time.time() - started
        for t in threads:
            t.join()
        time.sleep(args.settle)
        statuses = ",".join(sorted(set(r[0].split(" ")[1] if " " in r[0] else "none"
                                       for r in results)))
        print("signed_uploads idle_mib=%.1f uploads=%d mib=%g statuses=%s peak_mib=%.1f "
              "all_answered_s=%.2f after_%gs_mib=%.1f"
              % (idle, args.uploads, args.upload_mib, statuses, peak, took, args.settle, v.rss()),
              flush=True)


def upload_time(args):
    size = int(args.timed_mib * MIB)
    piece = b"t" * (4 * MIB)
    with Velkd(args.velkd) as v:
        cookie = sign_in(v.port)
        walls, cpus = [], []
        for _ in range(args.repeat):
            before = cpu_seconds(v.pid)
            status, wall = upload(v.port, cookie, size, piece)
            cpus.append(cpu_seconds(v.pid) - before)
            walls.append(wall)
        wall, cpu = statistics.median(walls), statistics.median(cpus)
        print("upload_time mib=%g status=%s wall_s=%.3f velkd_cpu_s=%.3f cpu_ms_per_mib=%.1f "
              "mib_per_s=%.1f runs=%d"
              % (args.timed_mib, status.split(" ")[1] if " " in status else "none", wall, cpu,
                 1000.0 * cpu / args.timed_mib, args.timed_mib / wall, args.repeat), flush=True)


SCENARIOS = {
    "anonymous_uploads": anonymous_uploads,
    "signin_bodies": signin_bodies,
    "signed_uploads": signed_uploads,
    "upload_time": upload_time,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velkd")
    ap.add_argument("--only", action="append", choices=sorted(SCENARIOS))
    ap.add_argument("--connections", type=int, default=128)
    ap.add_argument("--signins", type=int, default=100)
    ap.add_argument("--upload-seconds", type=float, default=10)
    ap.add_argument("--hold", type=float, default=10)
    ap.add_argument("--settle", type=float, default=10)
    ap.add_argument("--uploads", type=int, default=4)
    ap.add_argument("--upload-mib", type=float, default=128)
    ap.add_argument("--timed-mib", type=float, default=64)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    for name in args.only or list(SCENARIOS):
        SCENARIOS[name](args)


if __name__ == "__main__":
    main()
