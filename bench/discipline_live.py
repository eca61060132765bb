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

Part "shapes" runs the shapes real deployments have, against upstreams of its own (see
SHAPE_UPSTREAMS): chronyd P (stratum 1), K (stratum 1, killed at minute 8 for good), A and B
(stratum 2); relays to B that hold every request and every reply exactly 2 ms, or 0.25 ms; and
small NTP servers of this script: F (+40 ms), two walkers (this machine's clock, then from
minute 5 of the run walking away at 20 us/s; one at stratum 1, one at stratum 2), T (answers
only a RATE Kiss-o'-Death from 20 s), U (answers as a chronyd without a source of its own does
from 20 s: leap 3, stratum 0, reference id 0, root dispersion 1 s) and N (stratum 1, answers
well throughout). Cases (start offset / drift):
  multi       P, A, F    -60 ms / +25 ppm     near-2ms    A, B by 2 ms      +5 ms / +10 ppm
  near-250us  A, B by 0.25 ms   +5 / +10      walk-s1     walker s1, A, B  +10 ms /  -8 ppm
  walk-s2     walker s2, A, B  +10 / -8       silent      K, A, B          +40 ms / -10 ppm
  silent-twin P, A, B    +40 / -10            rate        T, A, B          +15 ms /  -6 ppm
  unsync      U, A, B    +15 / -6             steady      N, A, B          +15 ms /  -6 ppm
silent-twin is silent's twin (its stratum-1 chronyd is never killed), steady is the twin of rate
and unsync (its stratum-1 server keeps answering). The near cases are probed every 0.25 s for
their first 15 minutes, multi for its first 130 s. Besides the served error, the figures read
velkd's log: velkd's own clock minus the truth is -offset of its samples of A and B (both
direct, serving this machine's clock); a case with a twin gives the largest difference of its
clock from its twin's from the fault on; the walker cases count the passes of the
synchronization loop, from the time the walker is 2 ms away (400 s), in which it was a survivor
or the system peer (a pass logs "falseticker" for each falseticker, then "system update"; peer
changes log "synchronized peer=...").

Part "busy" is a loaded machine: a serve-only velkd against three serve-only velkd upstreams
(local clock at stratum 1, each on its own address), all serving this machine's clock, while
--load runs in the background (by default the project built from scratch into a temporary
folder, over and over). Besides the served error, it reads the sources' offsets from the
dashboard (GET /api/status, signed in with the login the sign-in page names) every 5 s.

  bench/discipline_live.py [--velkd-before PATH] [--velkd PATH]... [--minutes N]
                           [--part chrony|serve-only|leap|shapes|busy]... [--chrony-cache DIR]
                           [--load COMMAND]

--velkd may be given more than once (and --velkd-before once): every case runs for each binary
at the same time against the same upstreams, and the table has one row per binary (labelled
"before" / "after" for two binaries). A full run takes --minutes (default 20); the figures from
minute 10 need more than 10. For example, before -> after in one run:

  bench/discipline_live.py --velkd-before /tmp/before/build/daemon/velkd --velkd build/daemon/velkd

--load COMMAND runs COMMAND (with bash, in a process group of its own, $LOAD_DIR a scratch
folder emptied after each run) over and over for the whole run, whatever the parts; `--load ''`
runs none, also for part busy.

All traffic stays on loopback (127.0.0.0/8); this machine's clock is only read. Every process
and thread started is stopped at the end, on Ctrl+C and on errors (and the processes get SIGTERM
should this script die first; a load's own children only when it is stopped). Logs and series
stay in the folder printed at the end.
"""

import argparse
import bisect
import heapq
import html
import http.client
import json
import math
import multiprocessing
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

# Part "shapes". Times are seconds after the run's start (the start of its first velkd).
NEAR_FAST_SECONDS = 900.0
WALK_FROM, WALK_RATE, WALK_AWAY = 300.0, 20e-6, 400.0  # 400 s: the walker is 2 ms away
FAULT_FROM = 20.0  # T and U answer only RATE / unsynchronized from then on
SILENT_AT = 480.0  # K's chronyd is killed
SHAPE_UPSTREAMS = OrderedDict([  # key: (address, what it is)
    ("P", ("127.0.0.16", "chronyd, local stratum 1")),
    ("K", ("127.0.0.17", "chronyd, local stratum 1, killed at minute 8 for good")),
    ("A", ("127.0.0.18", "chronyd, local stratum 2")),
    ("B", ("127.0.0.19", "chronyd, local stratum 2")),
    ("F", ("127.0.0.20", "this clock +40 ms, stratum 1 (a falseticker)")),
    ("R2", ("127.0.0.21", "relay to B holding every request and reply 2 ms")),
    ("R025", ("127.0.0.22", "relay to B holding every request and reply 0.25 ms")),
    ("W1", ("127.0.0.23", "walker, stratum 1: this clock, from 300 s +20 us/s")),
    ("W2", ("127.0.0.24", "walker, stratum 2: this clock, from 300 s +20 us/s")),
    ("T", ("127.0.0.25", "stratum 1; from 20 s only RATE kisses")),
    ("U", ("127.0.0.26", "stratum 1; from 20 s unsynchronized as chronyd answers")),
    ("N", ("127.0.0.27", "stratum 1, answers well throughout")),
])
SHAPE_CHRONYD = {"P": 1, "K": 1, "A": 2, "B": 2}  # key: local stratum
SHAPE_RELAYS = {"R2": ("B", 0.002), "R025": ("B", 0.00025)}  # key: (target, hold each way)
# The upstreams this probe reads as well, to show its own error under the run's load.
SHAPE_REFERENCES = {"P": "chronyd s1", "A": "chronyd s2", "B": "chronyd s2",
                    "N": "script server s1"}

# Part "busy": three serve-only velkd upstreams.
BUSY_UPSTREAMS = ("127.0.0.32", "127.0.0.33", "127.0.0.34")
DEFAULT_LOAD = ('cmake -S "$SOURCE_DIR" -B "$LOAD_DIR/b" -G Ninja'
                ' -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build "$LOAD_DIR/b" -j8;'
                ' status=$?; rm -rf "$LOAD_DIR/b"; exit $status')

# The kernel's receive stamp of a datagram (Linux), so a late wake-up of a thread of this script
# reads as time spent in the machine, not on the wire.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35 if sys.platform.startswith("linux") else None)


def stamp_arrivals(sock):
    if SO_TIMESTAMPNS is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        except OSError:
            pass


def recv_stamped(sock, size=1024):
    """(data, peer, arrival): the kernel's receive stamp when the socket gives one, else now."""
    data, ancillary, _, peer = sock.recvmsg(size, socket.CMSG_SPACE(16))
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(payload) >= 16:
            sec, nsec = struct.unpack("qq", payload[:16])
            return data, peer, sec + nsec * 1e-9
    return data, peer, time.time()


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
    stamp_arrivals(s)
    try:
        req = bytearray(48)
        req[0] = (0 << 6) | (4 << 3) | 3
        req[40:48] = struct.pack("!Q", ntp_time(time.time()) ^ random.getrandbits(20))
        t1 = time.time()
        s.sendto(bytes(req), (addr, port))
        while True:
            data, _, t4 = recv_stamped(s, 512)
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
    indicator and stratum that can be changed while it runs.

    From `walk_from` (seconds since the epoch) on, its offset grows by `walk_rate` seconds a
    second. From `fault_from` on it answers every request in the form `fault` names: "rate", a
    RATE Kiss-o'-Death (leap 3, stratum 0, reference id "RATE", origin the request's transmit
    timestamp); "unsynchronized", as a chronyd with no source of its own answers (leap 3,
    stratum 0, reference id 00000000, root dispersion 1 s, a mode-4 reply otherwise). The time
    of its first such answer is kept (`first_fault`)."""

    def __init__(self, addr="127.0.0.1", port=0, offset=0.0, stratum=1):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((addr, port))
        self.sock.settimeout(0.2)
        stamp_arrivals(self.sock)
        self.addr, self.port = self.sock.getsockname()
        self.offset = offset
        self.leap, self.stratum = 0, stratum
        self.walk_from, self.walk_rate = None, 0.0
        self.fault, self.fault_from, self.first_fault = None, None, None
        self.requests = []  # arrival times
        self.stopping = False

    def offset_at(self, t):
        if self.walk_from is not None and t >= self.walk_from:
            return self.offset + self.walk_rate * (t - self.walk_from)
        return self.offset

    def stop(self):
        self.stopping = True
        self.join(timeout=2)
        self.sock.close()

    def run(self):
        while not self.stopping:
            try:
                data, peer, t2 = recv_stamped(self.sock, 512)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) < 48:
                continue
            self.requests.append(t2)
            fault = self.fault if self.fault_from is not None and t2 >= self.fault_from else None
            if fault is not None and self.first_fault is None:
                self.first_fault = t2
            offset = self.offset_at(t2)
            reply = bytearray(48)
            reply[0] = (self.leap << 6) | (4 << 3) | 4
            reply[1] = self.stratum
            reply[2] = data[2]
            reply[3] = 0xEC
            reply[8:12] = struct.pack("!I", 16)  # root dispersion 0.25 ms
            reply[12:16] = b"GPS\0"
            reply[16:24] = struct.pack("!Q", ntp_time(t2 + offset))
            if fault == "rate":
                reply[0] = (3 << 6) | (4 << 3) | 4
                reply[1] = 0
                reply[8:12] = bytes(4)
                reply[12:16] = b"RATE"
                reply[16:24] = bytes(8)
            elif fault == "unsynchronized":
                reply[0] = (3 << 6) | (4 << 3) | 4
                reply[1] = 0
                reply[8:12] = struct.pack("!I", 1 << 16)  # 1 s
                reply[12:16] = bytes(4)
                reply[16:24] = bytes(8)
            reply[24:32] = data[40:48]
            reply[32:40] = struct.pack("!Q", ntp_time(t2 + offset))
            t3 = time.time()
            reply[40:48] = struct.pack("!Q", ntp_time(t3 + self.offset_at(t3)))
            try:
                self.sock.sendto(bytes(reply), peer)
            except OSError:
                pass


class DelayRelay(threading.Thread):
    """A UDP relay on loopback between its clients and `target`: each request is held back
    `request_delay` before it goes on to `target`, each reply `reply_delay` before it goes back,
    each a (low, high) range in seconds drawn uniformly (exact when low == high) and counted from
    the datagram's arrival as the kernel stamped it. Replies are matched to their client by the
    origin timestamp (the request's transmit timestamp). Bounded: at most 4096 requests awaiting
    a reply and 4096 datagrams held. How much longer than asked each datagram was held is kept
    (`late`, seconds, requests and replies). With `spin`, it waits out the last `spin` seconds
    before a datagram is due awake instead of in select (whose wake-up comes some 50-100 us
    late); `control` (a connection) ends it when it becomes readable."""

    LIMIT = 4096

    def __init__(self, addr, port, target, reply_delay=(0.0, 0.0), request_delay=(0.0, 0.0),
                 seed=1, spin=0.0, control=None):
        super().__init__(daemon=True)
        self.spin, self.control = spin, control
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind((addr, port))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind((addr, 0))
        for sock in (self.front, self.back):
            stamp_arrivals(sock)
        self.port = self.front.getsockname()[1]
        self.target = target
        self.reply_delay, self.request_delay = reply_delay, request_delay
        self.rng = random.Random(seed)
        self.waiting = OrderedDict()  # request transmit timestamp -> client address
        self.held = []  # heap of (due, sequence, datagram, socket, destination)
        self.sequence = 0
        self.forwarded = self.returned = self.dropped = 0
        self.late = {"request": [], "reply": []}
        self.stopping = False

    def stop(self):
        self.stopping = True
        self.join(timeout=2)
        self.front.close()
        self.back.close()

    def hold(self, arrival, delay, data, sock, dest):
        if len(self.held) >= self.LIMIT:
            self.dropped += 1
            return
        low, high = delay
        due = arrival + (low if high <= low else self.rng.uniform(low, high))
        self.sequence += 1
        heapq.heappush(self.held, (due, self.sequence, data, sock, dest))

    def run(self):
        watched = [self.front, self.back] + ([self.control] if self.control is not None else [])
        while not self.stopping:
            now = time.time()
            wait = 0.2 if not self.held else max(0.0, min(0.2, self.held[0][0] - now - self.spin))
            try:
                readable, _, _ = select.select(watched, [], [], wait)
            except (OSError, ValueError):
                return
            if self.control is not None and self.control in readable:
                return
            for sock in readable:
                try:
                    data, peer, arrival = recv_stamped(sock)
                except OSError:
                    continue
                if len(data) < 48:
                    continue
                if sock is self.front:
                    self.waiting[data[40:48]] = peer
                    while len(self.waiting) > self.LIMIT:
                        self.waiting.popitem(last=False)
                    self.hold(arrival, self.request_delay, data, self.back, self.target)
                elif peer == self.target:
                    client = self.waiting.pop(data[24:32], None)
                    if client is None:
                        self.dropped += 1
                        continue
                    self.hold(arrival, self.reply_delay, data, self.front, client)
            while self.spin and self.held and 0 < self.held[0][0] - time.time() <= self.spin:
                pass
            now = time.time()
            while self.held and self.held[0][0] <= now:
                due, _, data, sock, dest = heapq.heappop(self.held)
                sent = time.time()
                try:
                    sock.sendto(data, dest)
                except OSError:
                    continue
                late = self.late["request" if sock is self.back else "reply"]
                if len(late) < 100000:
                    late.append(sent - due)
                if sock is self.back:
                    self.forwarded += 1
                else:
                    self.returned += 1


RELAY_SPIN = 0.0004


def relay_child(addr, port, target, reply_delay, request_delay, conn):
    """A DelayRelay run in a process of its own (see RelayProcess): it sends its port, then
    relays; each message on `conn` ("counts" or "stop") is answered with its counts, and "stop"
    or the end of `conn` (this script gone) ends it."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl+C reaches the script, which stops it
    try:
        # Ahead of a busy machine's other work where allowed: it sleeps but for the last
        # RELAY_SPIN seconds before each datagram is due.
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
        realtime = True
    except (AttributeError, OSError):
        realtime = False
    relay = DelayRelay(addr, port, target, reply_delay, request_delay, spin=RELAY_SPIN,
                       control=conn)
    conn.send((relay.port, realtime))
    try:
        while True:
            relay.run()  # until conn is readable
            message = conn.recv()
            conn.send((relay.forwarded, relay.returned, relay.dropped, relay.late))
            if message == "stop":
                break
    except (EOFError, OSError):
        pass
    relay.front.close()
    relay.back.close()


class RelayProcess:
    """A DelayRelay in a process of its own, so that its holds are kept to some microseconds
    whatever this script's threads do meanwhile. Stopped like the threads (stop()); its counts
    and holds (`forwarded`, `returned`, `dropped`, `late`) are read by read_counts() and at the
    stop. It ends by itself should this script end first (its end of the pipe is then
    readable). It runs under the real-time scheduler where this machine allows (`realtime`)."""

    def __init__(self, addr, port, target, reply_delay=(0.0, 0.0), request_delay=(0.0, 0.0)):
        spawn = multiprocessing.get_context("spawn")
        self.conn, child = spawn.Pipe()
        self.proc = spawn.Process(target=relay_child, daemon=True,
                                  args=(addr, port, target, reply_delay, request_delay, child))
        self.proc.start()
        child.close()
        self.forwarded = self.returned = self.dropped = 0
        self.late = {"request": [], "reply": []}
        try:
            if not self.conn.poll(20):
                raise EOFError
            self.port, self.realtime = self.conn.recv()
        except (EOFError, OSError):
            self.stop()
            raise RuntimeError(f"the relay on {addr} did not start") from None

    def ask(self, message):
        if not self.proc.is_alive():
            return
        try:
            self.conn.send(message)
            if self.conn.poll(5):
                self.forwarded, self.returned, self.dropped, self.late = self.conn.recv()
        except (OSError, EOFError):
            pass

    def read_counts(self):
        self.ask("counts")

    def stop(self):
        self.ask("stop")
        self.proc.join(timeout=5)
        if self.proc.is_alive():
            self.proc.terminate()
            self.proc.join()
        self.conn.close()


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


def config(mode, port, sources=(), local=False, listen="127.0.0.1", dashboard=None):
    """A configuration; `dashboard` is the loopback port of a dashboard, or None for none."""
    text = f'mode = "{mode}"\n\n[server]\nlisten = ["{listen}:{port}"]\n'
    text += "rate_limit = { per_second = 0.0, burst = 1 }\n"
    for addr, source_port in sources:
        text += f'\n[[source]]\ntype = "server"\naddress = "{addr}:{source_port}"\n'
    if local:
        text += "\n[local_clock]\nenabled = true\nstratum = 1\n"
    if dashboard is None:
        text += "\n[dashboard]\nenabled = false\n"
    else:
        text += f'\n[dashboard]\nenabled = true\nlisten = "127.0.0.1:{dashboard}"\n'
    text += "\n[updates]\ncheck = false\n"
    return text


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def chronyd_port(addr, taken):
    """A UDP port free on `addr` and on ::1 (every chronyd here also listens on ::1) that no
    other chronyd of this run has."""
    for _ in range(100):
        port = free_port((addr,))
        if port in taken:
            continue
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
                s.bind(("::1", port))
        except OSError:
            continue
        taken.add(port)
        return port
    raise RuntimeError(f"no free port for a chronyd on {addr}")


class LoadLoop(threading.Thread):
    """`command` run with bash over and over until stopped, each run in a process group of its
    own (stopped as a whole, by the group of the PID it was started with). $LOAD_DIR is a
    scratch folder, emptied after each run; $SOURCE_DIR the project's top folder. Output goes
    to `log`; each run's (start, seconds, exit status) is kept."""

    def __init__(self, command, folder):
        super().__init__(daemon=True)
        self.command = command
        self.scratch = os.path.join(folder, "load")
        os.mkdir(self.scratch)
        self.log = os.path.join(folder, "load.log")
        self.runs = []
        self.proc = None
        self.lock = threading.Lock()
        self.stopping = False

    def stop(self):
        with self.lock:
            self.stopping = True
            proc = self.proc
        if proc is not None and proc.poll() is None:
            for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
                try:
                    os.killpg(proc.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    proc.wait(timeout=wait)
                    break
                except subprocess.TimeoutExpired:
                    continue
        self.join(timeout=15)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def run(self):
        env = dict(os.environ, LOAD_DIR=self.scratch, SOURCE_DIR=ROOT)
        with open(self.log, "a") as log:
            while True:
                with self.lock:
                    if self.stopping:
                        return
                    began = time.time()
                    self.proc = subprocess.Popen(["bash", "-c", self.command], stdout=log,
                                                 stderr=subprocess.STDOUT, env=env,
                                                 stdin=subprocess.DEVNULL, start_new_session=True)
                status = self.proc.wait()
                with self.lock:
                    if self.stopping:
                        return  # stopped: not a run of its own
                self.runs.append((began, time.time() - began, status))
                for name in os.listdir(self.scratch):
                    shutil.rmtree(os.path.join(self.scratch, name), ignore_errors=True)
                if time.time() - began < 1:
                    time.sleep(1)  # a command that fails at once does not spin


class Dashboard:
    """A signed-in session on a velkd dashboard at 127.0.0.1:port, with the login its sign-in
    page names (the default login of a fresh configuration folder); every POST carries the
    header X-RiduZUD."""

    def __init__(self, port):
        self.port = port
        self.cookie = None

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=3)
        try:
            h = {"Host": f"127.0.0.1:{self.port}", "Connection": "close"}
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            conn.close()

    def sign_in(self):
        status, _, page = self.request("GET", "/")
        m = re.search(r"default login is (.+?) / (.+?)\.\s*<", page.decode(errors="replace"))
        if status != 200 or not m:
            raise RuntimeError(f"the dashboard on port {self.port} names no login")
        body = json.dumps({"username": html.unescape(m.group(1)),
                           "password": html.unescape(m.group(2))})
        status, headers, answer = self.request("POST", "/api/login", body,
                                               {"X-RiduZUD": "1",
                                                "Content-Type": "application/json"})
        for name, value in headers:
            m = re.search(r"riduzud_session=([0-9A-Fa-f]{64})", value)
            if name.lower() == "set-cookie" and m:
                self.cookie = f"riduzud_session={m.group(1)}"
                return
        raise RuntimeError(f"dashboard sign-in refused: {status} {answer[:200]!r}")

    def status(self):
        """The JSON of GET /api/status (signing in first, and again when the session ended)."""
        for _ in range(2):
            if self.cookie is None:
                self.sign_in()
            status, _, body = self.request("GET", "/api/status", headers={"Cookie": self.cookie})
            if status == 401:
                self.cookie = None
                continue
            if status != 200:
                raise RuntimeError(f"GET /api/status: {status}")
            return json.loads(body)
        raise RuntimeError("GET /api/status: signed out again at once")


def wait_tcp(port, what, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"{what} on 127.0.0.1:{port} does not listen")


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


FIELD_ADDR = re.compile(r'\baddr="?([^\s"]+)')
FIELD_PEER = re.compile(r'\bpeer="?([^\s"]+)')
FIELD_OFFSET = re.compile(r'\boffset="?([-+0-9.eE]+)')
FIELD_DELAY = re.compile(r'\bdelay="?([-+0-9.eE]+)')


def ip_of(text):
    """The IP address of an address field (ADDR:PORT or [ADDR]:PORT)."""
    text = text.strip('"')
    if text.startswith("["):
        return text[1:text.find("]")]
    return text.rsplit(":", 1)[0]


def samples_of(lines, ips):
    """velkd's samples of the servers whose IP is in `ips`: [(time, offset, delay or None)]."""
    out = []
    for t, target, msg in lines:
        if target.endswith("sources") and msg.startswith("sample "):
            a, o = FIELD_ADDR.search(msg), FIELD_OFFSET.search(msg)
            if a and o and ip_of(a.group(1)) in ips:
                d = FIELD_DELAY.search(msg)
                out.append((t, float(o.group(1)), float(d.group(1)) if d else None))
    return out


def clock_series(lines, truth):
    """velkd's own clock minus the truth, [(time, seconds)]: -offset of each of its samples of a
    server whose IP is in `truth` (direct servers of this machine's clock)."""
    return [(t, -o) for (t, o, _) in samples_of(lines, truth)]


def interpolate(series, t):
    """The value of [(time, value)] at t, linear between its points; None outside them."""
    if not series or t < series[0][0] or t > series[-1][0]:
        return None
    i = bisect.bisect_left(series, (t, -math.inf))
    if series[i][0] == t or i == 0:
        return series[i][1]
    (ta, va), (tb, vb) = series[i - 1], series[i]
    return va + (vb - va) * (t - ta) / (tb - ta) if tb > ta else vb


def sync_passes(lines, watch=None):
    """The passes of the synchronization loop and the system peer's changes in the log.

    A pass logs "falseticker addr=..." for each falseticker, then "system update"; a pass in
    which no majority agrees logs "lost synchronization" (only when it was synchronized before)
    and leaves velkd without a peer. A new system peer logs "synchronized peer=...". Returns
    passes [(time, peer IP or None, falseticker IPs, whether the latest poll of `watch` failed)]
    and peer changes [(time, IP or None)]."""
    passes, changes = [], []
    peer, falsetickers, watch_failed = None, set(), False
    for t, target, msg in lines:
        if target.endswith("sources"):
            a = FIELD_ADDR.search(msg)
            if watch is not None and a and ip_of(a.group(1)) == watch:
                watch_failed = not msg.startswith("sample ")
        elif not target.endswith("sync"):
            continue
        elif msg.startswith("falseticker"):
            a = FIELD_ADDR.search(msg)
            if a:
                falsetickers.add(ip_of(a.group(1)))
        elif msg.startswith("synchronized"):
            a = FIELD_PEER.search(msg)
            if a:
                peer = ip_of(a.group(1))
                changes.append((t, peer))
        elif msg.startswith("lost synchronization"):
            peer = None
            changes.append((t, None))
            passes.append((t, None, set(), watch_failed))
            falsetickers = set()
        elif msg.startswith("system update"):
            passes.append((t, peer, falsetickers, watch_failed))
            falsetickers = set()
    return passes, changes


def first_answer(lines, ip, since):
    """(time, message) of the first line of velkd's polling that names `ip` from `since` on."""
    for t, target, msg in lines:
        if t >= since and target.endswith("sources"):
            a = FIELD_ADDR.search(msg)
            if a and ip_of(a.group(1)) == ip:
                return t, msg
    return None, None


def peer_leaves(passes, changes, ip, since):
    """Whether `ip` was the system peer at `since`, the first pass from then on without it as
    the peer, and the times it became the peer again after that pass."""
    before = [p for (t, p) in changes if t <= since]
    was_peer = bool(before) and before[-1] == ip
    left = next((t for (t, p, *_) in passes if t >= since and p != ip), None)
    again = [t for (t, p) in changes if left is not None and t > left and p == ip]
    return was_peer, left, again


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


def percentile(values, q):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def shape_figures(c, ctx, run_end):
    """The log's figures of a case of part shapes (see report_shapes); times are seconds since
    the epoch."""
    lines = read_log(c["log"])
    f = {"clock": clock_series(lines, c["truth"])}
    late = [abs(v) for (t, v) in f["clock"] if t - c["start"] >= 600]
    f["clock10"] = max(late) if late else None
    far = {SHAPE_UPSTREAMS[k][0] for k in c["keys"] if k in SHAPE_RELAYS}
    if far:
        # What the far server's samples say of the clock, against what the near one's sample
        # of the same poll round says (velkd polls its sources together; within 1 s).
        errors, delays = [], []
        near = f["clock"]
        for t, o, d in samples_of(lines, far):
            i = bisect.bisect_left(near, (t, -math.inf))
            close = [near[j] for j in (i - 1, i) if 0 <= j < len(near)]
            if close:
                tn, vn = min(close, key=lambda x: abs(x[0] - t))
                if abs(tn - t) <= 1.0:
                    errors.append(-o - vn)
            if d is not None:
                delays.append(d)
        f["far"] = (percentile(errors, 0.5), percentile(errors, 0.1), percentile(errors, 0.9),
                    percentile(delays, 0.5), len(errors))
    if c["watch"] is None:
        return f
    watch = c["watch"]
    passes, changes = sync_passes(lines, watch)
    f["changes"] = changes
    if c["watch_key"] in ("W1", "W2"):
        away = ctx["epoch"] + WALK_AWAY
        named = next((t for (t, _, false, _) in passes if watch in false), None)
        f["first_false"] = named
        if run_end < away:
            f["walker"] = None
        else:
            counts = {"peer": 0, "survivor": 0, "falseticker": 0, "failed": 0, "unsynchronized": 0}
            for t, peer, false, failed in passes:
                if t < away:
                    continue
                if peer is None:
                    counts["unsynchronized"] += 1
                elif peer == watch:
                    counts["peer"] += 1
                elif watch in false:
                    counts["falseticker"] += 1
                elif failed:
                    counts["failed"] += 1
                else:
                    counts["survivor"] += 1
            f["walker"] = counts
            f["walker_peer"] = [t for (t, p) in changes if t >= away and p == watch]
            after = [abs(e) for (t, e, *_) in c["errors"] if c["start"] + t >= away]
            f["max_away"] = max(after) if after else None
        return f
    if c["watch_key"] == "K":
        since = ctx["killed_at"]
        f["fault_at"], f["answer"] = since, None
    else:
        server = ctx["servers"][c["watch_key"]]
        since = ctx["epoch"] + FAULT_FROM
        f["fault_at"] = since if run_end >= since else None
        f["answer"] = first_answer(lines, watch, since) if f["fault_at"] else (None, None)
        if f["answer"][0] is not None:
            since = f["answer"][0]
        f["server_first"] = server.first_fault
    f["leaves"] = peer_leaves(passes, changes, watch, since) if f["fault_at"] else None
    return f


def twin_difference(c, twin, fault_at):
    """The largest |velkd's clock - its twin's| from `fault_at` on, each series read at the
    other's sample times: (seconds, at time, points compared), or None."""
    if fault_at is None or twin is None:
        return None
    mine, theirs = c["shape"]["clock"], twin["shape"]["clock"]
    pairs = []
    for t, v in mine:
        if t >= fault_at and (w := interpolate(theirs, t)) is not None:
            pairs.append((abs(v - w), t))
    for t, w in theirs:
        if t >= fault_at and (v := interpolate(mine, t)) is not None:
            pairs.append((abs(v - w), t))
    if not pairs:
        return None
    d, at = max(pairs)
    return d, at, len(pairs)


def report_probe(cases, refs):
    """How far this probe itself can be trusted under the run's load: its least delays, and its
    reading of upstreams that serve this machine's clock."""
    delays = [d for c in cases for (_, _, d, *_) in c["errors"]]
    if delays:
        print(f"this probe: least delay of four over {len(delays)} probes of the cases: median"
              f" {ms(percentile(delays, 0.5), 0)}, p99 {ms(percentile(delays, 0.99), 0)},"
              f" max {ms(max(delays), 0)} ms")
    if refs:
        print("this probe against upstreams that serve this machine's clock: mean / RMS / max of"
              " the error, median / max delay (ms)")
    for ref in refs:
        v = [e for (t, e, _) in ref["series"]]
        d = [x for (t, _, x) in ref["series"]]
        mx, mean, rms = stats(v)
        print(f"  {ref['name']:<36} {ms(mean)} {ms(rms)} {ms(mx)}  {ms(percentile(d, 0.5))}"
              f" {ms(max(d) if d else None)}  ({len(v)} probes)")


def at_case(c, t):
    return f"{t - c['start']:.0f} s" if t is not None else "-"


def report_shapes(cases, ctx, refs):
    print("part shapes: served error (ms) against this machine's clock, probed every 5 s (least"
          " delay of 4)")
    print("  rootdisp: served root dispersion from minute 10, median / max (ms); lock: seconds to"
          " the lock line")
    print("  clock>=10m: largest |velkd's own clock - truth| from minute 10 (ms), from -offset of"
          " its samples of the direct chronyd A and B")
    print("  leap3: replies with leap 3 or stratum 16 after the first synchronized one / seconds"
          " covered (0.25 s probing: near cases 15 min, multi 130 s)")
    print("  vs twin: largest |velkd's clock - its twin's| from the fault on (ms); silent's twin is"
          " silent-twin, rate's and unsync's steady")
    print("  walker in: passes from 400 s (walker 2 ms away) with the walker a survivor or the"
          " system peer / all passes then")
    head = (f"{'case':<12}{'velkd':<8}{'start':>15}{'max>=3m':>9}{'max>=10m':>9}{'rms>=10m':>9}"
            f"{'rootdisp':>15}{'lock s':>7}{'clock>=10m':>11}{'leap3':>12}{'vs twin':>9}"
            f"{'walker in':>11}")
    print(head)
    for c in cases:
        f, g = c["figures"], c["shape"]
        mx, _, rms = f["late"]
        start = f"{c['offset'] * 1e3:+.0f}ms {c['drift']:+.0f}ppm"
        row = (f"{c['name']:<12}{c['label']:<8}{start:>15}{ms(f['max3'], 9)}{ms(mx, 9)}"
               f"{ms(rms, 9)}")
        d_med, d_max = f["disp"]
        row += f"{ms(d_med, 8, 2)}/{ms(d_max, 6, 2)}" if d_med is not None else f"{'-':>15}"
        row += f"{fnum(f['lock_s'], 7, 0)}{ms(g['clock10'], 11)}"
        if f["bad"] is not None:
            row += f"{f['bad'][0]:>6d}/{f['bad'][1]:5.1f}"
        elif c.get("fast") is not None:
            row += f"{'no sync':>12}"
        else:
            row += f"{'':>12}"
        if c["twin"]:
            row += ms(g["twin"][0] if g.get("twin") else None, 9)
        else:
            row += f"{'':>9}"
        if "walker" in g:
            w = g["walker"]
            row += f"{w['peer'] + w['survivor']:>6d}/{sum(w.values()):<4d}" if w else f"{'-':>11}"
        print(row)

    print()
    print("details (seconds after the case's start)")
    for c in cases:
        f, g = c["figures"], c["shape"]
        tag = f"  {c['name']:<12}{c['label']:<7}"
        if c.get("fast") is not None:
            b = f["bad"]
            if b is None:
                print(f"{tag} no synchronized reply in the first {c['fast_span']:.0f} s")
            else:
                runs = ", ".join(f"{a:.2f}-{e:.2f}" for a, e in b[2][:8]) or "none"
                more = f" (+{len(b[2]) - 8} more)" if len(b[2]) > 8 else ""
                print(f"{tag} 0.25 s probing over {c['fast_span']:.0f} s: first synchronized"
                      f" {b[4]:.2f} s; {b[0]} replies leap 3 / stratum 16, {b[1]:.2f} s:"
                      f" {runs}{more}; {b[3]} probes unanswered")
        if c["name"] == "multi":
            d_med, d_max = f["disp"]
            print(f"{tag} served max from minute 10 {ms(f['late'][0], 0).strip()} ms; root"
                  f" dispersion median {ms(d_med, 0).strip()} / max {ms(d_max, 0).strip()} ms")
        if c["name"].startswith("near"):
            print(f"{tag} clock - truth from A's samples, max from minute 10"
                  f" {ms(g['clock10'], 0).strip()} ms ({len(g['clock'])} samples); served max from"
                  f" minute 3 {ms(f['max3'], 0).strip()} ms")
            err, low, high, delay, n = g["far"]
            print(f"{tag} B's samples through the relay against A's of the same round: median"
                  f" {ms(err, 0).strip()} ms, 10-90% {ms(low, 0).strip()} to {ms(high, 0).strip()}"
                  f" ms; delay median {ms(delay, 0).strip()} ms ({n} samples)")
        if "walker" in g:
            w = g["walker"]
            first = g["first_false"]
            first_text = "never" if first is None else (
                f"{at_case(c, first)} (the walk then"
                f" {max(0.0, first - ctx['epoch'] - WALK_FROM) * WALK_RATE * 1e3:.2f} ms)")
            if w is None:
                print(f"{tag} the run ended before 400 s; first named falseticker: {first_text}")
            else:
                peers = ", ".join(at_case(c, t) for t in g["walker_peer"][:10]) or "none"
                print(f"{tag} passes from 400 s: {w['peer']} with the walker system peer,"
                      f" {w['survivor']} survivor, {w['falseticker']} falseticker,"
                      f" {w['failed']} not named with its last poll failed (no candidate?),"
                      f" {w['unsynchronized']} without agreement; became peer from 400 s:"
                      f" {len(g['walker_peer'])} ({peers}); first named falseticker {first_text};"
                      f" served max from 400 s {ms(g['max_away'], 0).strip()} ms")
        if c["twin"]:
            twin = c["twin_case"]
            lock_twin = twin["figures"]["lock_s"] if twin else None
            d = g.get("twin")
            diff = (f"{ms(d[0], 0).strip()} ms at {at_case(c, d[1])} ({d[2]} points)"
                    if d else "-")
            what = "K's chronyd killed" if c["watch_key"] == "K" else (
                "only RATE kisses" if c["watch_key"] == "T" else "only unsynchronized answers")
            print(f"{tag} {what} from {at_case(c, g['fault_at'])}; lock {fnum(f['lock_s'], 0, 0)} s"
                  f" (twin {fnum(lock_twin, 0, 0)} s); clock vs twin's from the fault: {diff};"
                  f" served max from minute 3 {ms(f['max3'], 0).strip()}, from minute 10"
                  f" {ms(f['late'][0], 0).strip()} ms")
            if g.get("answer") and g["answer"][0] is not None:
                msg = g["answer"][1]
                print(f"{tag} first answer of the fault {at_case(c, g['answer'][0])}:"
                      f" {msg[:90]}")
            if g.get("leaves"):
                was, left, again = g["leaves"]
                again_text = ", ".join(at_case(c, t) for t in again[:6]) or "never"
                print(f"{tag} peer at the fault: {'yes' if was else 'no'}; first pass without it"
                      f" as peer: {at_case(c, left)}; its peer again after that: {again_text}")
            changes = [(t, p) for (t, p) in g["changes"]
                       if g["fault_at"] is not None and t >= g["fault_at"]]
            if changes:
                text = ", ".join(f"{at_case(c, t)} {p or 'none'}" for t, p in changes[:8])
                more = f" (+{len(changes) - 8} more)" if len(changes) > 8 else ""
                print(f"{tag} peer changes from the fault: {text}{more}")

    print()
    report_marks(cases)
    print()
    print("velkd's own clock - truth (ms) near set minutes, from its samples of A and B")
    print(f"{'case':<12}{'velkd':<8}" + "".join(f"{'m' + str(m):>8}" for m in MARKS))
    for c in cases:
        row = f"{c['name']:<12}{c['label']:<8}"
        for m in MARKS:
            row += ms(interpolate(c["shape"]["clock"], c["start"] + 60 * m), 8, 3)
        print(row)
    print()
    for key, relay in ctx["relays"].items():
        lates = {k: [x * 1e6 for x in v] for k, v in relay.late.items()}
        text = "; ".join(f"{what} held longer than asked: median"
                         f" {fnum(percentile(v, 0.5), 0, 0)}, p99"
                         f" {fnum(percentile(v, 0.99), 0, 0)}, max"
                         f" {fnum(max(v) if v else None, 0, 0)} us"
                         for what, v in (("requests", lates["request"]),
                                         ("replies", lates["reply"])))
        mode = "real-time" if relay.realtime else "normal"
        print(f"relay {key} ({SHAPE_UPSTREAMS[key][0]}, {mode} scheduling): {relay.forwarded}"
              f" requests forwarded, {relay.returned} replies returned, {relay.dropped} dropped;"
              f" {text}")
    report_probe(cases, refs)


def report_busy(cases, refs, load):
    print("part busy: a serve-only velkd against three serve-only velkd upstreams (all serving"
          " this machine's clock) on a loaded machine")
    print("  served: the served error against this machine's clock (probed every 5 s, least delay"
          " of 4), max / RMS, whole run and from minute 3 (ms)")
    print("  sources: the sources' offsets the dashboard shows (GET /api/status every 5 s), largest"
          " |offset| over the three and RMS (ms)")
    head = (f"{'case':<9}{'velkd':<8}{'probes':>7}{'max':>9}{'rms':>9}{'max>=3m':>9}"
            f"{'rms>=3m':>9}{'src max':>9}{'src rms':>9}{'max>=3m':>9}{'rms>=3m':>9}{'polls':>7}")
    print(head)
    for c in cases:
        e_all = [e for (t, e, *_) in c["errors"]]
        e3 = [e for (t, e, *_) in c["errors"] if t >= 180]
        o_all = [o for (t, rows) in c["status"] for (_, _, o) in rows if o is not None]
        o3 = [o for (t, rows) in c["status"] if t >= 180 for (_, _, o) in rows if o is not None]
        row = f"{c['name']:<9}{c['label']:<8}{len(e_all):>7d}"
        for v in (e_all, e3, o_all, o3):
            mx, _, rms = stats(v)
            row += f"{ms(mx, 9)}{ms(rms, 9)}"
        row += f"{len(c['status']):>7d}"
        print(row)
    print()
    for c in cases:
        by = OrderedDict()
        for t, rows in c["status"]:
            for addr, state, o in rows:
                entry = by.setdefault(addr, {"offsets": [], "states": {}})
                if o is not None:
                    entry["offsets"].append(o)
                entry["states"][state] = entry["states"].get(state, 0) + 1
        for addr, entry in by.items():
            mx, mean, rms = stats(entry["offsets"])
            states = ", ".join(f"{k} {n}" for k, n in entry["states"].items())
            print(f"  {c['name']:<8} {c['label']:<7} source {addr}: offset max {ms(mx, 0).strip()},"
                  f" mean {ms(mean, 0).strip()}, RMS {ms(rms, 0).strip()} ms; shown as {states}")
        if c["status_failed"]:
            print(f"  {c['name']:<8} {c['label']:<7} {c['status_failed']} status polls failed"
                  f" (last: {c['status_error']})")
    if load is not None:
        done = load.runs
        statuses = ", ".join(str(r[2]) for r in done[:12]) or "-"
        took = ", ".join(f"{r[1]:.0f}" for r in done[:12]) or "-"
        print(f"load: {len(done)} whole runs (exit status {statuses}; seconds {took}) of"
              f" {load.command!r}; output in {load.log}")
    report_probe(cases, refs)


MARKS = [1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 18]


def report_marks(cases):
    print("served error (ms) near set minutes")
    width = max(9, max(len(c["name"]) for c in cases) + 1)
    head = f"{'case':<{width}}{'velkd':<8}" + "".join(f"{'m' + str(m):>8}" for m in MARKS)
    print(head)
    for c in cases:
        row = f"{c['name']:<{width}}{c['label']:<8}"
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
SHAPE_CASES = [  # name, sources, start offset (s), drift (ppm), 0.25 s probing (s), watched, twin
    ("multi", "P A F", -0.060, 25, FAST_SECONDS, None, None),
    # A start small enough that the loop's own slewing has settled by minute 10, so the clock's
    # error from then on shows whether it is steered at all.
    ("near-2ms", "A R2", 0.005, 10, NEAR_FAST_SECONDS, None, None),
    ("near-250us", "A R025", 0.005, 10, NEAR_FAST_SECONDS, None, None),
    ("walk-s1", "W1 A B", 0.010, -8, 0, "W1", None),
    ("walk-s2", "W2 A B", 0.010, -8, 0, "W2", None),
    ("silent", "K A B", 0.040, -10, 0, "K", "silent-twin"),
    ("silent-twin", "P A B", 0.040, -10, 0, None, None),
    ("rate", "T A B", 0.015, -6, 0, "T", "steady"),
    ("unsync", "U A B", 0.015, -6, 0, "U", "steady"),
    ("steady", "N A B", 0.015, -6, 0, None, None),
]
SHAPE_SERVERS = {  # key: offset (s), stratum, fault
    "F": (FALSETICKER_OFFSET, 1, None), "W1": (0.0, 1, None), "W2": (0.0, 2, None),
    "T": (0.0, 1, "rate"), "U": (0.0, 1, "unsynchronized"), "N": (0.0, 1, None),
}


def setup_shapes(chronyd, folder, procs, threads, taken):
    """The upstreams of part shapes, answering: chronyd, this script's servers and relays."""
    ctx = {"where": {}, "chronyd": {}, "servers": {}, "relays": {}, "killed_at": None}
    where = ctx["where"]
    for key, stratum in SHAPE_CHRONYD.items():
        addr = SHAPE_UPSTREAMS[key][0]
        port = chronyd_port(addr, taken)
        proc = start_chronyd(chronyd, folder, f"shapes_chronyd_{key}", addr, port, stratum)
        procs.append(proc)
        ctx["chronyd"][key] = proc
        where[key] = (addr, port)
    for key, (offset, stratum, fault) in SHAPE_SERVERS.items():
        server = FakeUpstream(SHAPE_UPSTREAMS[key][0], offset=offset, stratum=stratum)
        server.fault = fault
        server.start()
        threads.append(server)
        ctx["servers"][key] = server
        where[key] = (server.addr, server.port)
    for key, (target, hold) in SHAPE_RELAYS.items():
        addr = SHAPE_UPSTREAMS[key][0]
        relay = RelayProcess(addr, free_port((addr,)), where[target], reply_delay=(hold, hold),
                             request_delay=(hold, hold))
        threads.append(relay)
        ctx["relays"][key] = relay
        where[key] = (addr, relay.port)
    for key, (addr, port) in where.items():
        wait_answer(addr, port, f"upstream {key}")
    print("part shapes upstreams:")
    for key, (addr, port) in where.items():
        print(f"  {key:<5} {addr}:{port:<6} {SHAPE_UPSTREAMS[key][1]}")
    return ctx


def start_shape_times(ctx, epoch):
    """The run's start fixes when the walkers walk and the faulty servers fail."""
    ctx["epoch"] = epoch
    for key in ("W1", "W2"):
        ctx["servers"][key].walk_rate = WALK_RATE
        ctx["servers"][key].walk_from = epoch + WALK_FROM
    for key in ("T", "U"):
        ctx["servers"][key].fault_from = epoch + FAULT_FROM


def kill_silent(ctx):
    proc = ctx["chronyd"]["K"]
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    ctx["killed_at"] = time.time()


def setup_busy(velkd, folder, procs, sim):
    """Three serve-only velkd serving this machine's clock (local clock at stratum 1), each on
    its own address."""
    upstreams = []
    for addr in BUSY_UPSTREAMS:
        port = free_port((addr,))
        procs.append(start_velkd(velkd, folder, f"busy_upstream_{addr}",
                                 config("serve-only", port, local=True, listen=addr), sim)[0])
        upstreams.append((addr, port))
    for addr, port in upstreams:
        wait_answer(addr, port, "a serve-only velkd")
    print("part busy upstreams: serve-only velkd " +
          ", ".join(f"{a}:{p}" for a, p in upstreams))
    return upstreams


class FastProbe(threading.Thread):
    """One exchange with each case of a fast span every 0.25 s through the first `fast_span`
    seconds of the case (130 s for the multi cases)."""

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
            live = [c for c in self.cases if now - c["start"] <= c["fast_span"]]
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

    cases, upstreams, relay, leaps, refs = [], {}, None, [], []
    taken = set()  # the ports of this run's chronyd (each also listens on ::1)
    shapes = None
    if "chrony" in parts:
        chronyd = fetch_chronyd(args.chrony_cache)
        # A, F and R on one port number; B on another, as each chronyd also listens on ::1.
        port = free_port((ADDR_A, ADDR_B, ADDR_F, ADDR_R))
        port_b = port
        while port_b == port:
            port_b = free_port((ADDR_B,))
        taken.update((port, port_b))
        procs.append(start_chronyd(chronyd, folder, "chronyd_A", ADDR_A, port, 1))
        procs.append(start_chronyd(chronyd, folder, "chronyd_B", ADDR_B, port_b, 2))
        fake = FakeUpstream(ADDR_F, port, offset=FALSETICKER_OFFSET)
        fake.start()
        threads.append(fake)
        relay = DelayRelay(ADDR_R, port, (ADDR_A, port), reply_delay=(0.0, RELAY_MAX_DELAY))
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
                              "fast": [] if fast else None, "fast_span": FAST_SECONDS,
                              "part": "chrony"})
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

    if "shapes" in parts:
        chronyd = fetch_chronyd(args.chrony_cache)
        shapes = setup_shapes(chronyd, folder, procs, threads, taken)
        for name, srcs, offset, drift, span, watch, twin in SHAPE_CASES:
            keys = srcs.split()
            for label, b in zip(labels, binaries):
                cases.append({"name": name, "label": label, "binary": b, "offset": offset,
                              "drift": drift, "sources": [shapes["where"][k] for k in keys],
                              "fast": [] if span else None, "fast_span": span, "part": "shapes",
                              "keys": keys, "watch_key": watch,
                              "watch": SHAPE_UPSTREAMS[watch][0] if watch else None,
                              "twin": twin,
                              "truth": {SHAPE_UPSTREAMS[k][0] for k in keys if k in ("A", "B")}})
        for key, kind in SHAPE_REFERENCES.items():
            addr, port = shapes["where"][key]
            refs.append({"part": "shapes", "name": f"{key} {kind} {addr}:{port}", "addr": addr,
                         "port": port, "series": []})
    if "busy" in parts:
        busy_upstreams = setup_busy(binaries[-1], folder, procs, sim)
        for label, b in zip(labels, binaries):
            cases.append({"name": "equal", "label": label, "binary": b, "offset": 0.0,
                          "drift": 0, "sources": busy_upstreams, "fast": None, "part": "busy",
                          "mode": "serve-only", "dashboard": free_tcp_port(), "status": [],
                          "status_failed": 0, "status_error": None})
        for addr, port in busy_upstreams:
            refs.append({"part": "busy", "name": f"serve-only velkd {addr}:{port}", "addr": addr,
                         "port": port, "series": []})
    load = None
    command = args.load if args.load is not None else (DEFAULT_LOAD if "busy" in parts else "")
    if command:
        load = LoadLoop(command, folder)
        load.start()
        threads.append(load)
        print(f"load: {command}")

    series = {}
    epoch = time.time()
    if shapes is not None:
        start_shape_times(shapes, epoch)
    for c in cases:
        c["port"] = free_port()
        c["errors"] = []
        name = f"{c['part']}_{c['name']}_{c['label']}"
        env = dict(sim, VELKD_SIM_DRIFT_PPM=str(c["drift"]), VELKD_SIM_OFFSET=str(c["offset"]))
        c["start"] = time.time()
        toml = config(c.get("mode", "discipline"), c["port"], c["sources"],
                      dashboard=c.get("dashboard"))
        proc, c["log"] = start_velkd(c["binary"], folder, name, toml, env)
        procs.append(proc)
        c["proc"] = proc
        series[id(c)] = open(os.path.join(os.path.dirname(c["log"]), "probes.csv"), "w")
        series[id(c)].write("seconds,served_error_s,probe_delay_s,leap,stratum,root_dispersion_s\n")
    dashboards = [c for c in cases if c.get("dashboard")]
    for c in dashboards:
        wait_tcp(c["dashboard"], f"the dashboard of {c['name']} ({c['label']})")
        c["dash"] = Dashboard(c["dashboard"])
        c["status_csv"] = open(os.path.join(os.path.dirname(c["log"]), "status.csv"), "w")
        c["status_csv"].write("seconds,address,state,offset_s\n")
        series[("status", id(c))] = c["status_csv"]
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
            for ref in refs:
                r = probe(ref["port"], addr=ref["addr"])
                if r is not None:
                    ref["series"].append((time.time() - start, r[0], r[3]))
            for c in dashboards:
                t = time.time() - c["start"]
                try:
                    answer = c["dash"].status()
                    rows = [(s.get("address"), s.get("state"), s.get("offset"))
                            for s in answer.get("sources", [])]
                except (OSError, ValueError, RuntimeError, http.client.HTTPException) as e:
                    c["status_failed"] += 1
                    c["status_error"] = str(e)[:120]
                    continue
                c["status"].append((t, rows))
                for addr, state, o in rows:
                    c["status_csv"].write(f"{t:.3f},{addr},{state},{'' if o is None else o}\n")
            if shapes is not None and shapes["killed_at"] is None and \
                    time.time() >= epoch + SILENT_AT:
                kill_silent(shapes)
                print(f"killed chronyd K at {shapes['killed_at'] - epoch:.1f} s", file=sys.stderr)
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
    if shapes is not None:
        for relay in shapes["relays"].values():
            relay.read_counts()
    for c in cases:
        if c["part"] == "shapes":
            c["shape"] = shape_figures(c, shapes, run_end)
    for c in cases:
        if c["part"] == "shapes" and c["twin"]:
            c["twin_case"] = next((o for o in cases if o["part"] == "shapes"
                                   and o["name"] == c["twin"] and o["label"] == c["label"]), None)
            fault_at = c["shape"].get("fault_at")
            c["shape"]["twin"] = twin_difference(c, c["twin_case"], fault_at)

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
    shape_cases = [c for c in cases if c["part"] == "shapes"]
    if shape_cases:
        print()
        report_shapes(shape_cases, shapes, [r for r in refs if r["part"] == "shapes"])
    busy_cases = [c for c in cases if c["part"] == "busy"]
    if busy_cases:
        print()
        report_busy(busy_cases, [r for r in refs if r["part"] == "busy"], load)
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
    ap.add_argument("--part", action="append",
                    choices=["chrony", "serve-only", "leap", "shapes", "busy"],
                    help="may be given more than once (default chrony)")
    ap.add_argument("--load", metavar="COMMAND",
                    help="a command run with bash over and over during the run ($LOAD_DIR: a"
                         " scratch folder; default for part busy: the project built from"
                         " scratch with cmake and Ninja; '' for none)")
    ap.add_argument("--chrony-cache", default=os.path.join(ROOT, "build", "chrony"),
                    help="where chronyd is unpacked (default build/chrony)")
    args = ap.parse_args()

    def terminate(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGINT, terminate)  # also when started in the background
    # The relays' holds and the servers' answers are due at set times: a thread woken for one
    # waits at most this long for another that holds the interpreter.
    sys.setswitchinterval(0.0005)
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
