#!/usr/bin/env python3
"""Real two-process runs of the clock discipline on loopback, as an administrator would try it.

An upstream velkd serves this machine's clock (serve-only, local clock at stratum 1, no rate
limit). Each case is a second velkd in discipline mode on a simulated clock (VELKD_CLOCK=simulated
with a drift and a start offset) whose one source is the upstream. Every 5 s the time each one
serves is probed against this machine's clock (the least-delay exchange of four; every probe is
kept in the case's probes.csv); the table gives the served error at set minutes,
the largest error from minutes 3 and 10 on, and the drift the discipline logged when it locked.

A second part checks that a source's leap indicator and an unsynchronized answer are followed
on the next poll: a small NTP server of this script answers with a leap indicator and stratum it
changes during the run, and a serve-only velkd polls it.

  bench/discipline_live.py [--velkd PATH] [--minutes N] [--no-leap]

Nothing leaves 127.0.0.1; this machine's clock is only read. Every process started is stopped.
"""

import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

NTP_EPOCH = 2208988800


def ntp_time(t):
    return (int(t + NTP_EPOCH) << 32) | int((t % 1) * 2**32)


def from_ntp(v):
    return (v >> 32) - NTP_EPOCH + (v & 0xFFFFFFFF) / 2**32


def probe(port, tries=4):
    """The exchange of least delay out of a few, so a probe that this machine's scheduler held up
    does not count as the server's error: (offset, leap, stratum, delay) or None."""
    best = None
    for _ in range(tries):
        r = query(port)
        if r is not None and (best is None or r[3] < best[3]):
            best = r
    return best


def query(port, timeout=1.0):
    """One SNTP exchange: (offset of the server against this clock, leap, stratum, delay) or
    None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        t1 = time.time()
        req = bytearray(48)
        req[0] = (0 << 6) | (4 << 3) | 3
        req[40:48] = struct.pack("!Q", ntp_time(t1))
        s.sendto(bytes(req), ("127.0.0.1", port))
        data, _ = s.recvfrom(512)
        t4 = time.time()
    except OSError:
        return None
    finally:
        s.close()
    if len(data) < 48:
        return None
    leap = data[0] >> 6
    stratum = data[1]
    t2 = from_ntp(struct.unpack("!Q", data[32:40])[0])
    t3 = from_ntp(struct.unpack("!Q", data[40:48])[0])
    return ((t2 - t1) + (t3 - t4)) / 2, leap, stratum, (t4 - t1) - (t3 - t2)


class FakeUpstream(threading.Thread):
    """An NTP server on loopback that serves this machine's clock with a leap indicator and
    stratum that can be changed while it runs."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.leap, self.stratum = 0, 1
        self.requests = []  # arrival times

    def run(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(512)
            except OSError:
                return
            t2 = time.time()
            if len(data) < 48:
                continue
            self.requests.append(t2)
            reply = bytearray(48)
            reply[0] = (self.leap << 6) | (4 << 3) | 4
            reply[1] = self.stratum
            reply[2] = data[2]
            reply[3] = 0xEC
            reply[8:12] = struct.pack("!I", 16)  # root dispersion 0.25 ms
            reply[12:16] = b"GPS\0"
            reply[16:24] = struct.pack("!Q", ntp_time(t2))
            reply[24:32] = data[40:48]
            reply[32:40] = struct.pack("!Q", ntp_time(t2))
            reply[40:48] = struct.pack("!Q", ntp_time(time.time()))
            self.sock.sendto(bytes(reply), peer)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_velkd(velkd, folder, name, toml, env_extra):
    # A folder of its own: the configuration's folder also holds the dashboard logins.
    folder = os.path.join(folder, name)
    os.mkdir(folder)
    path = os.path.join(folder, "riduzud.toml")
    with open(path, "w") as f:
        f.write(toml)
    env = dict(os.environ)
    env.update({"NO_COLOR": "1"})
    env.update(env_extra)
    log = open(os.path.join(folder, "velkd.log"), "w")
    proc = subprocess.Popen([velkd, "run", "--config", path, "--log-level", "info,velkd::sync=debug"],
                            stdout=log, stderr=subprocess.STDOUT, env=env)
    return proc, log.name


def config(mode, port, source_port=None, local=False):
    text = f'mode = "{mode}"\n\n[server]\nlisten = ["127.0.0.1:{port}"]\n'
    text += "rate_limit = { per_second = 0.0, burst = 1 }\n"
    if source_port:
        text += f'\n[[source]]\ntype = "server"\naddress = "127.0.0.1:{source_port}"\n'
    if local:
        text += "\n[local_clock]\nenabled = true\nstratum = 1\n"
    text += "\n[dashboard]\nenabled = false\n\n[updates]\ncheck = false\n"
    return text


CASES = [(0.05, 15), (-0.05, -15), (0.1, -30), (0.0, 30), (0.0, -40)]
MARKS = [1, 3, 5, 8, 10, 12, 15, 18]


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--velkd", default=os.path.join(here, "..", "build", "daemon", "velkd"))
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--no-leap", action="store_true")
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="velk_live.")
    procs = []
    try:
        up_port = free_port()
        procs.append(start_velkd(args.velkd, folder, "upstream", config("serve-only", up_port, local=True),
                                 {"VELKD_CLOCK": "simulated"})[0])
        cases = []
        for offset, drift in CASES:
            port = free_port()
            name = f"case_{offset:+}_{drift:+}"
            proc, log = start_velkd(args.velkd, folder, name, config("discipline", port, up_port),
                                    {"VELKD_CLOCK": "simulated", "VELKD_SIM_DRIFT_PPM": str(drift),
                                     "VELKD_SIM_OFFSET": str(offset)})
            procs.append(proc)
            series = open(os.path.join(os.path.dirname(log), "probes.csv"), "w")
            series.write("seconds,served_error_s,probe_delay_s\n")
            cases.append({"offset": offset, "drift": drift, "port": port, "log": log, "errors": [],
                          "series": series})

        leap = None
        if not args.no_leap:
            fake = FakeUpstream()
            fake.start()
            port = free_port()
            proc, log = start_velkd(args.velkd, folder, "leap", config("serve-only", port, fake.port), {})
            procs.append(proc)
            leap = {"fake": fake, "port": port, "events": [], "changes": []}

        start = time.time()
        # Changes of the fake upstream, in seconds after the start, and what they should give.
        plan = [(240, 1, 1), (420, 0, 1), (600, 3, 16), (780, 0, 1)]
        seen = None
        while time.time() - start < args.minutes * 60:
            t = time.time() - start
            for c in cases:
                r = probe(c["port"])
                if r is not None:
                    c["errors"].append((t, r[0]))
                    c["series"].write(f"{t:.3f},{r[0]:.9f},{r[3]:.9f}\n")
            if leap:
                while plan and t >= plan[0][0]:
                    at, lp, st = plan.pop(0)
                    leap["fake"].leap, leap["fake"].stratum = lp, st
                    leap["changes"].append((t, lp, st))
                r = probe(leap["port"], tries=1)
                if r is not None:
                    state = (r[1], r[2])
                    if state != seen:
                        leap["events"].append((t, state))
                        seen = state
            time.sleep(max(0.0, 5.0 - (time.time() - start - t)))
        for c in cases:
            c["series"].close()

        print(f"velkd {args.velkd}; served error in ms against this machine's clock (upstream: a"
              f" serve-only velkd on it), probed every 5 s")
        head = f"{'start offset, drift':<22}" + "".join(f"{'m' + str(m):>8}" for m in MARKS)
        head += f"{'max>=3m':>9}{'max>=10m':>10}{'locked drift_ppm':>18}"
        print(head)
        for c in cases:
            row = f"{c['offset'] * 1e3:+5.0f} ms {c['drift']:+4.0f} ppm      "
            for m in MARKS:
                near = [e for (t, e) in c["errors"] if abs(t - 60 * m) <= 2.6]
                row += f"{near[0] * 1e3:+8.2f}" if near else f"{'-':>8}"
            after3 = [abs(e) for (t, e) in c["errors"] if t >= 180]
            after10 = [abs(e) for (t, e) in c["errors"] if t >= 600]
            row += f"{max(after3) * 1e3 if after3 else float('nan'):9.2f}"
            row += f"{max(after10) * 1e3 if after10 else float('nan'):10.2f}"
            with open(c["log"]) as f:
                m = re.search(r'discipline locked drift_ppm="?([+-][0-9.]+)', f.read())
            row += f"{m.group(1) if m else '-':>18}"
            print(row)
        if leap:
            print()
            print("leap indicator / stratum served by a velkd whose one source changes them:")
            polls = leap["fake"].requests
            for (t, lp, st) in leap["changes"]:
                want = (lp, st + 1) if st < 16 else (3, 16)
                after = [e for e in leap["events"] if e[0] >= t and e[1] == want]
                next_poll = [p - start for p in polls if p - start >= t]
                print(f"  at {t:6.1f} s upstream leap {lp} stratum {st}: next poll "
                      f"{next_poll[0] if next_poll else float('nan'):6.1f} s, served leap {want[0]} "
                      f"stratum {want[1]} from {after[0][0] if after else float('nan'):6.1f} s")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
    print(f"logs in {folder}")


if __name__ == "__main__":
    sys.exit(main())
