#!/usr/bin/env python3
"""Resident memory of velkd under two dashboard loads. Prints figures; never judges them.

  bench/dashboard_memory.py VELKD [--connections N] [--signins M] [--upload-seconds S]

Runs VELKD (serve-only, the local clock, the simulated system clock, everything on 127.0.0.1) with
a temporary configuration folder, and reads its VmRSS from /proc:
  1. idle, once the dashboard answers;
  2. while N connections without a session each announce a 128 MiB upload and send its bytes as
     fast as velkd takes them (the highest RSS over S seconds of that, 10 by default, and the RSS
     when they end);
  3. after M sign-ins of the admin login one after the other (each an Argon2 verification);
and prints one line of figures. The process it starts is stopped by its PID.
"""

import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

UPLOAD = 134217728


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


def request(port, text, body=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(text.encode("ascii") + body)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


def wait_for_dashboard(port, proc):
    end = time.time() + 20
    while time.time() < end:
        if proc.poll() is not None:
            sys.exit("velkd ended early with status %d" % proc.returncode)
        try:
            if request(port, "GET /api/session HTTP/1.1\r\nHost: localhost\r\n\r\n").startswith(b"HTTP/1.1 200"):
                return
        except OSError:
            time.sleep(0.1)
    sys.exit("the dashboard did not answer")


def uploader(port, stop, answered):
    head = ("POST /api/update/upload HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n"
            "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % UPLOAD)
    piece = b"u" * (1 << 20)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(head.encode("ascii"))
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velkd")
    ap.add_argument("--connections", type=int, default=128)
    ap.add_argument("--signins", type=int, default=100)
    ap.add_argument("--upload-seconds", type=float, default=10)
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="velk_dashboard_memory.")
    ntp, dash = free_port(), free_port()
    config = os.path.join(folder, "riduzud.toml")
    with open(config, "w", encoding="utf-8") as f:
        f.write('mode = "serve-only"\n\n[server]\nlisten = ["127.0.0.1:%d"]\n\n'
                '[local_clock]\nenabled = true\n\n[dashboard]\nenabled = true\n'
                'listen = "127.0.0.1:%d"\n\n[updates]\ncheck = false\n' % (ntp, dash))
    env = dict(os.environ, VELKD_CLOCK="simulated", NO_COLOR="1")
    proc = subprocess.Popen([args.velkd, "--config", config], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for_dashboard(dash, proc)
        time.sleep(1)
        idle = rss_mib(proc.pid)

        stop = threading.Event()
        answered = []
        threads = [threading.Thread(target=uploader, args=(dash, stop, answered))
                   for _ in range(args.connections)]
        for t in threads:
            t.start()
        loaded = 0.0
        until = time.time() + args.upload_seconds
        while time.time() < until:
            loaded = max(loaded, rss_mib(proc.pid))
            time.sleep(0.1)
        stop.set()
        for t in threads:
            t.join()
        time.sleep(1)
        after_uploads = rss_mib(proc.pid)

        login = b'{"username":"admin","password":"plovidu"}'
        head = ("POST /api/login HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(login))
        ok = 0
        started = time.time()
        for _ in range(args.signins):
            # Sign-ins from one address are throttled after five failures only; these succeed.
            ok += request(dash, head, login).startswith(b"HTTP/1.1 200")
        took = time.time() - started
        time.sleep(1)
        after_signins = rss_mib(proc.pid)
        print("dashboard_memory idle_mib=%.1f uploads=%d refused=%d peak_during_uploads_mib=%.1f "
              "after_uploads_mib=%.1f signins=%d signed_in=%d signin_ms=%.0f after_signins_mib=%.1f"
              % (idle, args.connections, len(answered), loaded, after_uploads, args.signins, ok,
                 1000.0 * took / max(args.signins, 1), after_signins))
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
