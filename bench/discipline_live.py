#!/usr/bin/env python3
"""Real runs of the clock discipline on loopback, as an administrator would try it.

Each case is a velkd in discipline mode on a simulated clock (VELKD_CLOCK=simulated with a start
offset VELKD_SIM_OFFSET and a drift VELKD_SIM_DRIFT_PPM), logging with velkd::sync and
velkd::sources at debug. Every 5 s the time each case serves is probed against this machine's
clock (the least-delay exchange of four); every probe is kept in the case's probes.csv.

Part "chrony" (the default) runs velkd against chronyd 4.3 upstreams, each on its own loopback
address (velkd keeps one source per IP address):
  A  chronyd on 127.0.0.2, local stratum 1        B  chronyd on 127.0.0.3, local stratum 2
  F  this script's NTP server on 127.0.0.4 serving this machine's clock + 40 ms (a falseticker)
  R  a UDP relay on 127.0.0.5 that forwards each request to A and holds each reply back a
     uniform random 0-4 ms (A's receive and transmit timestamps do not see the delay)
Both chronyd serve this machine's clock and are run as `chronyd -x -d -u root -f CONF` (-x: they
never touch the clock). chronyd comes from Debian's `chrony` package, downloaded with
`apt-get download` and unpacked with `dpkg -x` into a cache folder, never installed (the
chrony_fetch function of tests/interop/chrony.sh does it; default cache build/chrony, as the
interop tests use). Cases (start offset / drift of the simulated clock):
  multi    A, B, F   -60 ms / +25 ppm      multi2   A, B, F   +30 ms / -15 ppm
  single   A         -60 ms / +25 ppm      relay    R         +10 ms / +10 ppm
  wander1  A         +80 ms / -20 ppm      wander2  A        +125 ms /   0 ppm
The multi cases are also probed every 0.25 s (one exchange) for their first 130 s, with the
leap indicator and stratum of every reply (fast.csv).

The table gives per case and velkd binary: the served error's largest magnitude from minute 3,
its largest magnitude, mean and RMS from minute 10; the frequency error at lock (the drift the
log line "frequency estimated; discipline locked" gives is the correction, of opposite sign to
the simulated drift, so the error is logged + drift); the served root dispersion (median and
max from minute 10); for the multi cases the replies with leap 3 or stratum 16 after the first
synchronized reply in the 0.25 s probing, and the seconds they covered; for the one-source
cases the wander: the largest |served error| in the polls after the first three discipline
updates counted from the one of lock (updates found in the log, see wander_windows(); a second
table gives each of those polls: the earlier builds wander in the poll after update 2). Served
errors at set minutes follow, and this probe's own reading of the upstreams.

Part "serve-only" is the earlier set: an upstream velkd in serve-only mode serving this
machine's clock (local clock at stratum 1) and five discipline cases against it. Part "leap"
checks that a source's leap indicator and an unsynchronized answer are followed on the next
poll: a small NTP server of this script changes its leap indicator and stratum during the run,
and a serve-only velkd polls it.

  bench/discipline_live.py [--velkd-before PATH] [--velkd PATH]... [--minutes N]
                           [--part chrony|serve-only|leap]... [--chrony-cache DIR]

--velkd may be given more than once (and --velkd-before once): every case runs for each binary
at the same time against the same upstreams, and the table has one row per binary (labelled
"before" / "after" for two binaries). A full run takes --minutes (default 20); the figures from
minute 10 need more than 10. For example, before -> after in one run:

  bench/discipline_live.py --velkd-before /tmp/before/build/daemon/velkd --velkd build/daemon/velkd

All traffic stays on loopback (127.0.0.0/8); this machine's clock is only read. Every process
and thread started is stopped at the end, on Ctrl+C and on errors (and the processes get SIGTERM
should this script die first). Logs and series stay in the folder printed at the end.
"""

import argparse
import bisect
import heapq
import math
import os
import random
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections import OrderedDict
from datetime import datetime

NTP_EPOCH = 2208988800
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

ADDR_A, ADDR_B, ADDR_F, ADDR_R = "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"
FALSETICKER_OFFSET = 0.040
RELAY_MAX_DELAY = 0.004
FAST_PERIOD, FAST_SECONDS = 0.25, 130.0
PROBE_PERIOD = 5.0


def ntp_time(t):
    return (int(t + NTP_EPOCH) << 32) | int((t % 1) * 2**32)


def from_ntp(v):
    return (v >> 32) - NTP_EPOCH + (v & 0xFFFFFFFF) / 2**32


def probe(port, tries=4, addr="127.0.0.1"):
    """The exchange of least delay out of a few, so a probe that this machine's scheduler held up
    does not count as the server's error: see query(), or None."""
    best = None
    for _ in range(tries):
        r = query(port, addr=addr)
        if r is not None and (best is None or r[3] < best[3]):
            best = r
    return best


def query(port, timeout=1.0, addr="127.0.0.1"):
    """One SNTP exchange: (offset of the server against this clock, leap, stratum, delay, root
    dispersion) or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        req = bytearray(48)
        req[0] = (0 << 6) | (4 << 3) | 3
        req[40:48] = struct.pack("!Q", ntp_time(time.time()) ^ random.getrandbits(20))
        t1 = time.time()
        s.sendto(bytes(req), (addr, port))
        while True:
            data, _ = s.recvfrom(512)
            t4 = time.time()
            if len(data) >= 48 and data[24:32] == req[40:48]:
                break
    except OSError:
        return None
    finally:
        s.close()
    leap = data[0] >> 6
    stratum = data[1]
    root_dispersion = struct.unpack("!I", data[8:12])[0] / 65536
    t2 = from_ntp(struct.unpack("!Q", data[32:40])[0])
    t3 = from_ntp(struct.unpack("!Q", data[40:48])[0])
    return ((t2 - t1) + (t3 - t4)) / 2, leap, stratum, (t4 - t1) - (t3 - t2), root_dispersion


class FakeUpstream(threading.Thread):
    """An NTP server on loopback that serves this machine's clock plus `offset` with a leap
    indicator and stratum that can be changed while it runs."""

    def __init__(self, addr="127.0.0.1", port=0, offset=0.0, stratum=1):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((addr, port))
        self.sock.settimeout(0.2)
        self.addr, self.port = self.sock.getsockname()
        self.offset = offset
        self.leap, self.stratum = 0, stratum
        self.requests = []  # arrival times
        self.stopping = False

    def stop(self):
        self.stopping = True
        self.join(timeout=2)
        self.sock.close()

    def run(self):
        while not self.stopping:
            try:
                data, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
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
            reply[16:24] = struct.pack("!Q", ntp_time(t2 + self.offset))
            reply[24:32] = data[40:48]
            reply[32:40] = struct.pack("!Q", ntp_time(t2 + self.offset))
            reply[40:48] = struct.pack("!Q", ntp_time(time.time() + self.offset))
            try:
                self.sock.sendto(bytes(reply), peer)
            except OSError:
                pass


class DelayRelay(threading.Thread):
    """A UDP relay on loopback: each request goes on at once to `target`; each reply is held
    back a uniform random 0..max_delay seconds before it is sent back. Replies are matched to
    their client by the origin timestamp (the request's transmit timestamp). Bounded: at most
    4096 requests awaiting a reply and 4096 replies held."""

    LIMIT = 4096

    def __init__(self, addr, port, target, max_delay, seed=1):
        super().__init__(daemon=True)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind((addr, port))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind((addr, 0))
        self.port = self.front.getsockname()[1]
        self.target = target
        self.max_delay = max_delay
        self.rng = random.Random(seed)
        self.waiting = OrderedDict()  # request transmit timestamp -> client address
        self.held = []  # heap of (due, sequence, reply, client)
        self.sequence = 0
        self.forwarded = self.returned = self.dropped = 0
        self.stopping = False

    def stop(self):
        self.stopping = True
        self.join(timeout=2)
        self.front.close()
        self.back.close()

    def run(self):
        while not self.stopping:
            now = time.time()
            wait = 0.2 if not self.held else max(0.0, min(0.2, self.held[0][0] - now))
            try:
                readable, _, _ = select.select([self.front, self.back], [], [], wait)
            except (OSError, ValueError):
                return
            for sock in readable:
                try:
                    data, peer = sock.recvfrom(1024)
                except OSError:
                    continue
                if len(data) < 48:
                    continue
                if sock is self.front:
                    self.waiting[data[40:48]] = peer
                    while len(self.waiting) > self.LIMIT:
                        self.waiting.popitem(last=False)
                    try:
                        self.back.sendto(data, self.target)
                        self.forwarded += 1
                    except OSError:
                        pass
                elif peer == self.target:
                    client = self.waiting.pop(data[24:32], None)
                    if client is None or len(self.held) >= self.LIMIT:
                        self.dropped += 1
                        continue
                    due = time.time() + self.rng.uniform(0.0, self.max_delay)
                    self.sequence += 1
                    heapq.heappush(self.held, (due, self.sequence, data, client))
            now = time.time()
            while self.held and self.held[0][0] <= now:
                _, _, data, client = heapq.heappop(self.held)
                try:
                    self.front.sendto(data, client)
                    self.returned += 1
                except OSError:
                    pass


def free_port(addrs=("127.0.0.1",)):
    """A UDP port free on every one of `addrs`."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((addrs[0], 0))
            port = s.getsockname()[1]
            held = []
            try:
                for a in addrs[1:]:
                    t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    held.append(t)
                    t.bind((a, port))
                return port
            except OSError:
                continue
            finally:
                for t in held:
                    t.close()
    raise RuntimeError("no common free port")


# Children get SIGTERM should this script die before it stops them (setpriv execs, so the PID
# is the child's own), as tests/interop/lib.sh starts its daemons.
GUARD = []
if shutil.which("setpriv") and subprocess.run(["setpriv", "--pdeathsig", "TERM", "true"],
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL).returncode == 0:
    GUARD = ["setpriv", "--pdeathsig", "TERM", "--"]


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
    proc = subprocess.Popen(GUARD + [velkd, "run", "--config", path, "--log-level",
                                     "info,velkd::sync=debug,velkd::sources=debug"],
                            stdout=log, stderr=subprocess.STDOUT, env=env)
    log.close()
    return proc, log.name


def config(mode, port, sources=(), local=False):
    text = f'mode = "{mode}"\n\n[server]\nlisten = ["127.0.0.1:{port}"]\n'
    text += "rate_limit = { per_second = 0.0, burst = 1 }\n"
    for addr, source_port in sources:
        text += f'\n[[source]]\ntype = "server"\naddress = "{addr}:{source_port}"\n'
    if local:
        text += "\n[local_clock]\nenabled = true\nstratum = 1\n"
    text += "\n[dashboard]\nenabled = false\n\n[updates]\ncheck = false\n"
    return text


def fetch_chronyd(cache):
    """chronyd unpacked from Debian's package into `cache` (never installed), by the interop
    tests' chrony_fetch."""
    lib = os.path.join(ROOT, "tests", "interop", "chrony.sh")
    r = subprocess.run(["bash", "-c", '. "$1"; chrony_fetch "$2" >&2 && printf "%s" "$CHRONYD"',
                        "_", lib, cache], stdout=subprocess.PIPE, text=True)
    if r.returncode != 0 or not r.stdout:
        raise RuntimeError(f"chronyd could not be had (see {cache}/download.log)")
    return r.stdout


def start_chronyd(chronyd, folder, name, addr, port, stratum):
    """A chronyd serving this machine's clock at `local stratum` on addr:port only, with its
    files in a private folder; -x: it never touches the clock."""
    folder = os.path.join(folder, name)
    os.mkdir(folder, 0o700)
    conf = os.path.join(folder, "chrony.conf")
    with open(conf, "w") as f:
        f.write(f"port {port}\nbindaddress {addr}\nbindaddress ::1\nallow 127.0.0.0/8\n"
                f"local stratum {stratum}\ncmdport 0\nbindcmdaddress {folder}/chronyd.sock\n"
                f"pidfile {folder}/chronyd.pid\ndumpdir {folder}\nntsdumpdir {folder}\n"
                f"logdir {folder}\n")
    out = open(os.path.join(folder, "out"), "w")
    proc = subprocess.Popen(GUARD + [chronyd, "-x", "-d", "-u", "root", "-f", conf],
                            stdout=out, stderr=subprocess.STDOUT)
    out.close()
    return proc


def wait_answer(addr, port, what, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if query(port, timeout=0.3, addr=addr) is not None:
            return
    raise RuntimeError(f"{what} on {addr}:{port} does not answer")


def stop_all(procs, threads):
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    for t in threads:
        t.stop()


# ---- the velkd log ------------------------------------------------------------------------------

LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?)Z\s+(\w+)\s+(\S+): (.*)$")


def read_log(path):
    """(seconds since the epoch, target, message) of each line."""
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            stamp = m.group(1)
            if "." in stamp:
                whole, frac = stamp.split(".")
                stamp = whole + "." + (frac + "000000")[:6]
            else:
                stamp += ".000000"
            t = datetime.strptime(stamp + "+0000", "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()
            out.append((t, m.group(3), m.group(4)))
    return out


def lock_of(lines):
    """(time, logged drift_ppm) of the first "discipline locked" line, or (None, None)."""
    for t, _, msg in lines:
        if "discipline locked" in msg:
            m = re.search(r'drift_ppm="?([+-]?[0-9.]+)', msg)
            return t, (float(m.group(1)) if m else None)
    return None, None


def wander_windows(lines, lock_at):
    """The polls after the discipline updates from lock on: [(update time, next sample time)].

    velkd logs "system update ... rate=R" on every pass of its synchronization loop and
    "sample" for every answer of a source. A discipline update is taken to be a pass that
    follows a sample within 0.5 s and changes the served rate R; the one at the lock line is the
    update of lock. None when the log does not show these lines."""
    if lock_at is None:
        return None
    samples, updates = [], []
    last_sample, rate = None, None
    for t, target, msg in lines:
        if target.endswith("sources") and msg.startswith("sample "):
            samples.append(t)
            last_sample = t
        elif target.endswith("sync") and msg.startswith("system update"):
            m = re.search(r"rate=([-+0-9.eE]+)", msg)
            if not m:
                return None
            r = float(m.group(1))
            if (t >= lock_at - 0.01 and last_sample is not None and 0 <= t - last_sample < 0.5
                    and r != rate):
                updates.append(t)
            rate = r
    if not updates or updates[0] - lock_at > 0.5 or not samples:
        return None
    out = []
    for u in updates[:3]:
        i = bisect.bisect_right(samples, u + 0.5)
        out.append((u, samples[i] if i < len(samples) else float("inf")))
    return out


# ---- figures ------------------------------------------------------------------------------------

def ms(v, width=8, digits=3):
    return f"{v * 1e3:{width}.{digits}f}" if v is not None and not math.isnan(v) else f"{'-':>{width}}"


def fnum(v, width, digits):
    return f"{v:{width}.{digits}f}" if v is not None and not math.isnan(v) else f"{'-':>{width}}"


def stats(values):
    if not values:
        return None, None, None
    return (max(abs(v) for v in values), sum(values) / len(values),
            math.sqrt(sum(v * v for v in values) / len(values)))


def bad_replies(fast):
    """Replies with leap 3 or stratum 16 after the first synchronized one in the 0.25 s probing:
    (count, seconds covered, [(from, to)], probes without an answer, time of the first
    synchronized reply), or None when no reply was synchronized."""
    first = next((i for i, r in enumerate(fast) if r[1] is not None and r[1] != 3 and r[2] < 16),
                 None)
    if first is None:
        return None
    runs, count, start = [], 0, None
    missing = sum(1 for r in fast[first:] if r[1] is None)
    for t, leap, stratum, *_ in fast[first:]:
        if leap is None:
            continue
        bad = leap == 3 or stratum >= 16
        if bad:
            count += 1
            if start is None:
                start = t
        elif start is not None:
            runs.append((start, t))
            start = None
    if start is not None:
        runs.append((start, fast[-1][0] + FAST_PERIOD))
    return count, sum(b - a for a, b in runs), runs, missing, fast[first][0]


def figures(c, run_end):
    errors = c["errors"]
    after3 = [e for (t, e, *_) in errors if t >= 180]
    after10 = [e for (t, e, *_) in errors if t >= 600]
    disp10 = [d for (t, _, _, _, _, d) in errors if t >= 600]
    lines = read_log(c["log"])
    lock_at, logged = lock_of(lines)
    f = {"max3": stats(after3)[0], "late": stats(after10),
         "disp": (statistics.median(disp10), max(disp10)) if disp10 else (None, None),
         "lock_s": (lock_at - c["start"]) if lock_at else None,
         "freq_err": (logged + c["drift"]) if logged is not None else None}
    f["bad"] = bad_replies(c["fast"]) if c.get("fast") is not None else None
    # One source: its samples mark the polls.
    windows = wander_windows(lines, lock_at) if len(c["sources"]) == 1 else None
    polls = []
    if len(c["sources"]) > 1:
        f["wander"] = (None, "")
    elif windows:
        for u, end in windows:
            a, b = u - c["start"], min(end, run_end) - c["start"]
            inside = [abs(e) for (t, e, *_) in errors if a <= t <= b]
            polls.append((a, b, max(inside) if inside else None))
        covered = [abs(e) for (t, e, *_) in errors if polls[0][0] <= t <= polls[-1][1]]
        # "part": the run ended before the poll after update 3 was over.
        whole = len(polls) == 3 and windows[-1][1] <= run_end
        f["wander"] = (max(covered) if covered else None, "log" if whole else "part")
    else:
        window = [abs(e) for (t, e, *_) in errors if 180 <= t <= 360]
        f["wander"] = (max(window) if window else None, "m3-6")
    f["polls"] = polls
    return f


def report_chrony(cases, labels, upstreams, relay):
    print("served error (ms) against this machine's clock, probed every 5 s (least delay of 4)")
    print("  lock: seconds to the lock line; freq err: logged drift_ppm + simulated drift (ppm)")
    print("  rootdisp: served root dispersion from minute 10, median / max (ms)")
    print("  leap3: replies with leap 3 or stratum 16 after the first synchronized one (0.25 s"
          " probing, first 130 s) / seconds covered")
    print("  wander: largest |error| in the polls after discipline updates 1-3, update 1 being the"
          " one of lock (log; part: the run ended first), or from minute 3 to 6 when the log shows"
          " no updates (m3-6)")
    head = (f"{'case':<9}{'velkd':<8}{'start':>15}{'max>=3m':>9}{'max>=10m':>9}{'mean>=10m':>10}"
            f"{'rms>=10m':>9}{'lock s':>7}{'freq err':>9}{'rootdisp':>15}{'leap3':>12}{'wander':>13}")
    print(head)
    for c in cases:
        f = c["figures"]
        mx, mean, rms = f["late"]
        start = f"{c['offset'] * 1e3:+.0f}ms {c['drift']:+.0f}ppm"
        row = f"{c['name']:<9}{c['label']:<8}{start:>15}{ms(f['max3'], 9)}{ms(mx, 9)}"
        row += f"{ms(mean, 10)}{ms(rms, 9)}{fnum(f['lock_s'], 7, 0)}{fnum(f['freq_err'], 9, 2)}"
        d_med, d_max = f["disp"]
        row += f"{ms(d_med, 8, 2)}/{ms(d_max, 6, 2)}" if d_med is not None else f"{'-':>15}"
        if f["bad"] is not None:
            row += f"{f['bad'][0]:>6d}/{f['bad'][1]:5.1f}"
        elif c.get("fast") is not None:
            row += f"{'no sync':>12}"
        else:
            row += f"{'':>12}"
        w, how = f["wander"]
        row += f"{ms(w, 8)} {how:<4}"
        print(row)

    print()
    print("leap 3 / stratum 16 after the first synchronized reply, 0.25 s probing (seconds after"
          " start)")
    for c in cases:
        if c.get("fast") is None:
            continue
        b = c["figures"]["bad"]
        if b is None:
            print(f"  {c['name']:<8} {c['label']:<7} no synchronized reply in the first 130 s")
            continue
        runs = ", ".join(f"{a:.2f}-{e:.2f}" for a, e in b[2][:8]) or "none"
        print(f"  {c['name']:<8} {c['label']:<7} first synchronized {b[4]:6.2f} s; {b[0]} replies,"
              f" {b[1]:.2f} s: {runs}; {b[3]} probes unanswered")

    print()
    print("polls after discipline updates 1-3, update 1 being the one of lock (seconds after"
          " start): largest |error| ms")
    for c in cases:
        if c["name"] not in ("single", "wander1", "wander2", "relay"):
            continue
        polls = c["figures"]["polls"]
        if not polls:
            print(f"  {c['name']:<8} {c['label']:<7} no lock or no updates in the log")
            continue
        text = "; ".join(f"update {n} {a:.0f}-{b:.0f} s {ms(m, 0).strip()}"
                         for n, (a, b, m) in zip(("1 (lock)", "2", "3"), polls))
        print(f"  {c['name']:<8} {c['label']:<7} {text}")

    print()
    report_marks(cases)
    print()
    print("this probe against the upstreams from minute 3: mean / RMS of the error (ms)")
    for name, series in upstreams.items():
        v = [e for (t, e) in series if t >= 180]
        _, mean, rms = stats(v)
        print(f"  {name:<28} {ms(mean)} {ms(rms)}  ({len(v)} probes)")
    if relay is not None:
        print(f"  relay: {relay.forwarded} requests forwarded, {relay.returned} replies returned,"
              f" {relay.dropped} dropped")


MARKS = [1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 18]


def report_marks(cases):
    print("served error (ms) near set minutes")
    head = f"{'case':<9}{'velkd':<8}" + "".join(f"{'m' + str(m):>8}" for m in MARKS)
    print(head)
    for c in cases:
        row = f"{c['name']:<9}{c['label']:<8}"
        for m in MARKS:
            near = [e for (t, e, *_) in c["errors"] if abs(t - 60 * m) <= 2.6]
            row += ms(near[0] if near else None, 8, 3)
        print(row)


# ---- the runs -----------------------------------------------------------------------------------

CHRONY_CASES = [  # name, sources, start offset (s), drift (ppm), probed every 0.25 s at first
    ("multi", "ABF", -0.060, 25, True),
    ("multi2", "ABF", 0.030, -15, True),
    ("single", "A", -0.060, 25, False),
    ("wander1", "A", 0.080, -20, False),
    ("wander2", "A", 0.125, 0, False),
    ("relay", "R", 0.010, 10, False),
]
SERVE_ONLY_CASES = [(0.05, 15), (-0.05, -15), (0.1, -30), (0.0, 30), (0.0, -40)]


class FastProbe(threading.Thread):
    """One exchange with each multi case every 0.25 s through its first 130 s."""

    def __init__(self, cases):
        super().__init__(daemon=True)
        self.cases = cases
        self.stopping = False

    def stop(self):
        self.stopping = True
        self.join(timeout=5)

    def run(self):
        begin = min(c["start"] for c in self.cases)
        k = 0
        while not self.stopping:
            now = time.time()
            live = [c for c in self.cases if now - c["start"] <= FAST_SECONDS]
            if not live:
                return
            for c in live:
                t = time.time() - c["start"]
                r = query(c["port"], timeout=0.2)
                if r is None:
                    c["fast"].append((t, None, None, None, None))
                else:
                    c["fast"].append((t, r[1], r[2], r[0], r[4]))
            k += 1
            time.sleep(max(0.0, begin + k * FAST_PERIOD - time.time()))


def run(args, folder, procs, threads):
    binaries = []
    if args.velkd_before:
        binaries.append(args.velkd_before)
    binaries += args.velkd or [os.path.join(ROOT, "build", "daemon", "velkd")]
    for b in binaries:
        if not os.access(b, os.X_OK):
            raise RuntimeError(f"no velkd at {b}")
    if len(binaries) == 2:
        labels = ["before", "after"]
    elif len(binaries) == 1:
        labels = ["velkd"]
    else:
        labels = [f"v{i + 1}" for i in range(len(binaries))]
    for label, b in zip(labels, binaries):
        print(f"{label}: {os.path.abspath(b)}")
    parts = args.part or ["chrony"]
    sim = {"VELKD_CLOCK": "simulated"}

    cases, upstreams, relay, leaps = [], {}, None, []
    if "chrony" in parts:
        chronyd = fetch_chronyd(args.chrony_cache)
        # A, F and R on one port number; B on another, as each chronyd also listens on ::1.
        port = free_port((ADDR_A, ADDR_B, ADDR_F, ADDR_R))
        port_b = port
        while port_b == port:
            port_b = free_port((ADDR_B,))
        procs.append(start_chronyd(chronyd, folder, "chronyd_A", ADDR_A, port, 1))
        procs.append(start_chronyd(chronyd, folder, "chronyd_B", ADDR_B, port_b, 2))
        fake = FakeUpstream(ADDR_F, port, offset=FALSETICKER_OFFSET)
        fake.start()
        threads.append(fake)
        relay = DelayRelay(ADDR_R, port, (ADDR_A, port), RELAY_MAX_DELAY)
        relay.start()
        threads.append(relay)
        wait_answer(ADDR_A, port, "chronyd A")
        wait_answer(ADDR_B, port_b, "chronyd B")
        wait_answer(ADDR_R, port, "the relay")
        where = {"A": (ADDR_A, port), "B": (ADDR_B, port_b), "F": (ADDR_F, port),
                 "R": (ADDR_R, port)}
        upstreams = {f"A chronyd {ADDR_A}:{port}": [], f"B chronyd {ADDR_B}:{port_b}": [],
                     f"F falseticker {ADDR_F}:{port}": [], f"R relay {ADDR_R}:{port}": []}
        print(f"upstreams: A chronyd {ADDR_A}:{port} (stratum 1), B chronyd {ADDR_B}:{port_b}"
              f" (stratum 2), F {ADDR_F}:{port} (+{FALSETICKER_OFFSET * 1e3:.0f} ms),"
              f" R relay {ADDR_R}:{port} -> A (replies +0-{RELAY_MAX_DELAY * 1e3:.0f} ms)")
        for name, srcs, offset, drift, fast in CHRONY_CASES:
            for label, b in zip(labels, binaries):
                cases.append({"name": name, "label": label, "binary": b, "offset": offset,
                              "drift": drift, "sources": [where[s] for s in srcs],
                              "fast": [] if fast else None, "part": "chrony"})
    if "serve-only" in parts:
        up_port = free_port()
        procs.append(start_velkd(binaries[-1], folder, "upstream",
                                 config("serve-only", up_port, local=True), sim)[0])
        wait_answer("127.0.0.1", up_port, "the serve-only velkd")
        for offset, drift in SERVE_ONLY_CASES:
            for label, b in zip(labels, binaries):
                cases.append({"name": f"{offset * 1e3:+.0f}{drift:+d}", "label": label,
                              "binary": b, "offset": offset, "drift": drift,
                              "sources": [("127.0.0.1", up_port)], "fast": None,
                              "part": "serve-only"})
    if "leap" in parts:
        fake = FakeUpstream()
        fake.start()
        threads.append(fake)
        for label, b in zip(labels, binaries):
            port = free_port()
            proc, _ = start_velkd(b, folder, f"leap_{label}",
                                  config("serve-only", port, [("127.0.0.1", fake.port)]), sim)
            procs.append(proc)
            leaps.append({"fake": fake, "label": label, "port": port, "events": [],
                          "seen": None})

    series = {}
    for c in cases:
        c["port"] = free_port()
        c["errors"] = []
        name = f"{c['part']}_{c['name']}_{c['label']}"
        env = dict(sim, VELKD_SIM_DRIFT_PPM=str(c["drift"]), VELKD_SIM_OFFSET=str(c["offset"]))
        c["start"] = time.time()
        proc, c["log"] = start_velkd(c["binary"], folder, name,
                                     config("discipline", c["port"], c["sources"]), env)
        procs.append(proc)
        c["proc"] = proc
        series[id(c)] = open(os.path.join(os.path.dirname(c["log"]), "probes.csv"), "w")
        series[id(c)].write("seconds,served_error_s,probe_delay_s,leap,stratum,root_dispersion_s\n")
    fast_cases = [c for c in cases if c["fast"] is not None]
    if fast_cases:
        fp = FastProbe(fast_cases)
        fp.start()
        threads.append(fp)

    start = time.time()
    plan = [(240, 1, 1), (420, 0, 1), (600, 3, 16), (780, 0, 1)]  # leap part: at, leap, stratum
    changes = []
    k = 0
    try:
        while time.time() - start < args.minutes * 60:
            for c in cases:
                r = probe(c["port"])
                if r is not None:
                    t = time.time() - c["start"]
                    c["errors"].append((t, r[0], r[3], r[1], r[2], r[4]))
                    series[id(c)].write(f"{t:.3f},{r[0]:.9f},{r[3]:.9f},{r[1]},{r[2]},{r[4]:.6f}\n")
            for name in upstreams:
                addr, port = name.split()[-1].split(":")
                r = probe(int(port), addr=addr)
                if r is not None:
                    upstreams[name].append((time.time() - start, r[0]))
            t = time.time() - start
            if leaps:
                while plan and t >= plan[0][0]:
                    at, lp, st = plan.pop(0)
                    leaps[0]["fake"].leap, leaps[0]["fake"].stratum = lp, st
                    changes.append((t, lp, st))
                for lp in leaps:
                    r = probe(lp["port"], tries=1)
                    if r is not None and (r[1], r[2]) != lp["seen"]:
                        lp["seen"] = (r[1], r[2])
                        lp["events"].append((t, lp["seen"]))
            k += 1
            time.sleep(max(0.0, start + k * PROBE_PERIOD - time.time()))
    except KeyboardInterrupt:
        print(f"interrupted after {time.time() - start:.0f} s: the figures so far", file=sys.stderr)
    finally:
        for f in series.values():
            f.close()

    if fast_cases:
        for c in fast_cases:
            with open(os.path.join(os.path.dirname(c["log"]), "fast.csv"), "w") as f:
                f.write("seconds,leap,stratum,served_error_s,root_dispersion_s\n")
                for row in c["fast"]:
                    f.write(",".join("" if v is None else f"{v}" for v in row) + "\n")
    run_end = time.time()
    for c in cases:
        if c["proc"].poll() is not None:
            print(f"velkd of {c['name']} ({c['label']}) ended early, status {c['proc'].returncode};"
                  f" see {c['log']}")
    for c in cases:
        c["figures"] = figures(c, run_end)

    chrony_cases = [c for c in cases if c["part"] == "chrony"]
    if chrony_cases:
        print()
        report_chrony(chrony_cases, labels, upstreams, relay)
    serve_cases = [c for c in cases if c["part"] == "serve-only"]
    if serve_cases:
        print()
        print("upstream: a serve-only velkd serving this machine's clock; served error (ms)")
        print(f"{'case':<9}{'velkd':<8}{'max>=3m':>9}{'max>=10m':>9}{'freq err':>9}")
        for c in serve_cases:
            f = c["figures"]
            print(f"{c['name']:<9}{c['label']:<8}{ms(f['max3'], 9)}{ms(f['late'][0], 9)}"
                  f"{fnum(f['freq_err'], 9, 2)}")
        print()
        report_marks(serve_cases)
    if leaps:
        print()
        print("leap indicator / stratum served by a serve-only velkd whose one source changes them:")
        polls = leaps[0]["fake"].requests
        for lp in leaps:
            for (t, l, st) in changes:
                want = (l, st + 1) if st < 16 else (3, 16)
                after = [e for e in lp["events"] if e[0] >= t and e[1] == want]
                next_poll = [p - start for p in polls if p - start >= t]
                print(f"  {lp['label']:<7} at {t:6.1f} s upstream leap {l} stratum {st}: next poll"
                      f" {next_poll[0] if next_poll else float('nan'):6.1f} s, served leap"
                      f" {want[0]} stratum {want[1]} from"
                      f" {after[0][0] if after else float('nan'):6.1f} s")


def main():
    ap = argparse.ArgumentParser(description="Live runs of the velkd clock discipline on loopback.")
    ap.add_argument("--velkd", action="append",
                    help="a velkd binary; may be given more than once (default build/daemon/velkd)")
    ap.add_argument("--velkd-before", help="a velkd binary run first, labelled before")
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--part", action="append", choices=["chrony", "serve-only", "leap"],
                    help="may be given more than once (default chrony)")
    ap.add_argument("--chrony-cache", default=os.path.join(ROOT, "build", "chrony"),
                    help="where chronyd is unpacked (default build/chrony)")
    args = ap.parse_args()

    def terminate(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGINT, terminate)  # also when started in the background
    folder = tempfile.mkdtemp(prefix="velk_live.")
    procs, threads = [], []
    try:
        run(args, folder, procs, threads)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        stop_all(procs, threads)
        print(f"logs in {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
