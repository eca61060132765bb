#!/usr/bin/env python3
"""Black-box tests of the velkd program: its command line, exit statuses and streams, and a
foreground run on loopback that is stopped with SIGINT.

Usage: velkd_cli_test.py PATH_TO_VELKD SOURCE_DIR
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

VELKD = ""
SOURCE_DIR = ""
WAIT = 20.0  # seconds allowed for a start or a stop; generous for loaded machines


def env(**extra):
    e = dict(os.environ)
    e.pop("VELKD_LOG", None)
    e["NO_COLOR"] = "1"
    e["VELKD_CLOCK"] = "simulated"
    e.update(extra)
    return e


def velkd(*args, cwd=None, **extra_env):
    return subprocess.run([VELKD, *args], capture_output=True, text=True, cwd=cwd,
                          env=env(**extra_env), timeout=WAIT)


def free_port():
    """A port that nothing uses at the moment for UDP on 127.0.0.1 and ::1 and for TCP on
    127.0.0.1 (the configurations here listen on each); a port taken for any of them is skipped."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as u6, \
                        socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t4:
                    u6.bind(("::1", port))
                    t4.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


def serve_only_config(port):
    return ('mode = "serve-only"\n\n[server]\nlisten = ["127.0.0.1:%d"]\n\n'
            '[local_clock]\nenabled = true\nstratum = 10\n\n[updates]\ncheck = false\n' % port)


class Running:
    """A velkd started in the background whose standard output is collected line by line."""

    def __init__(self, args, cwd):
        self.proc = subprocess.Popen([VELKD, *args], cwd=cwd, env=env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line)

    def output(self):
        with self.lock:
            return "".join(self.lines)

    def stop(self):
        """Sends SIGINT and returns (status, stderr)."""
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self.reader.join(timeout=WAIT)
        return self.proc.returncode, self.proc.stderr.read()

    def kill(self):
        """Ends the process if it still runs and closes its pipes."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()


def wait_for(predicate, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def read_file(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class VersionAndHelp(unittest.TestCase):
    def test_version(self):
        for flag in ("--version", "-V"):
            r = velkd(flag)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "velkd 0.1.0\n", ""))

    def test_help_lists_the_visible_commands(self):
        r = velkd("--help")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "")
        commands = re.findall(r"^  ([a-z-]+) ", r.stdout.split("Subcommands:")[1], re.M)
        self.assertEqual(commands, ["run", "reset-login", "service", "help"])
        self.assertNotIn("service-run", r.stdout)
        self.assertNotIn("updater-run", r.stdout)
        self.assertIn("VELKD_LOG", r.stdout)
        self.assertEqual(velkd("help").stdout, r.stdout)

    def test_hidden_commands_still_parse(self):
        # Accepted by the parser, then refused at run time: this build has no service host.
        r = velkd("service-run", "--config", "x.toml")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(
            "Error: `service-run` is started by the Windows service manager; to run velkd "
            "yourself, use `velkd --config <file>`\n\nCaused by:\n"), r.stderr)


    def test_service_commands_say_windows_services_are_not_available(self):
        for args in (["status"], ["stop"], ["uninstall"]):
            with self.subTest(args=args):
                r = velkd("service", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", "Error: Windows services are not available on this "
                                  "system\n"))


class UsageErrors(unittest.TestCase):
    def test_usage_errors_end_with_status_2_on_stderr(self):
        cases = [
            ["--config", "a.toml", "run"],
            ["-c", "a.toml", "-c", "b.toml"],
            ["--listen", "localhost:123"],
            ["--listen", "127.0.0.1:1123", "127.0.0.1:1124"],
            ["--source-retry", "-1"],
            ["--source-retry", "0x10"],
            ["--source-retry", "1.5"],
            ["--source-retry", "18446744073709551616"],
            ["run", "--version"],
            ["service", "install"],
            ["service", "install", "--config", "a.toml", "--log-level", "velkd=loud"],
            ["updater-run"],
            ["--no-such-option"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = velkd(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("error: "), r.stderr)

    def test_service_alone_shows_its_help_on_stderr(self):
        r = velkd("service")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "")
        self.assertIn("Usage: velkd service", r.stderr)
        self.assertIn("uninstall", r.stderr)


class Failures(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velkd-cli-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_missing_config_is_logged_and_reported_with_its_chain(self):
        missing = os.path.join(self.dir, "absent.toml")
        # Numbers are decimal ("010" is ten) and the largest 64-bit value is accepted: each of
        # these command lines gets as far as loading the configuration.
        for extra in ([], ["--source-retry", "010"], ["--source-retry", "18446744073709551615"]):
            with self.subTest(extra=extra):
                r = velkd("--config", missing, *extra)
                self.assertEqual(r.returncode, 1, r.stderr)
                report = r.stderr.split("\n")
                self.assertEqual(report[0], "Error: loading " + missing)
                self.assertEqual(report[1:3], ["", "Caused by:"])
                causes = [line for line in report[3:] if line]
                self.assertGreaterEqual(len(causes), 1)
                self.assertIn("could not read config file", causes[0])
                errors = [l for l in r.stdout.splitlines() if " ERROR " in l]
                self.assertEqual(len(errors), 1, r.stdout)
                self.assertRegex(errors[0], r"^\S+Z ERROR velkd: velkd stopped with an error "
                                 r'error="loading ' + re.escape(missing) + r': could not read '
                                 r'config file[^"]*"$')

    def test_a_fifo_or_device_as_a_file_ends_the_start_with_status_1(self):
        fifo = os.path.join(self.dir, "fifo.toml")
        os.mkfifo(fifo)
        config = os.path.join(self.dir, "riduzud.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(serve_only_config(free_port()) + '[dashboard]\nenabled = false\n[nts]\n'
                    'listen = ["127.0.0.1:%d"]\ncert = "/dev/zero"\nkey = "/dev/zero"\n'
                    % free_port())
        cases = [
            (fifo, ["Error: loading " + fifo, "", "Caused by:",
                    "    could not read config file: not a regular file"]),
            (config, ["Error: loading the NTS certificate/key ([nts] cert/key)", "", "Caused by:",
                      "    certificate/key file: /dev/zero: I/O error: not a regular file"]),
        ]
        for path, report in cases:
            with self.subTest(path=path):
                r = velkd("--config", path)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.splitlines(), report)

    def test_bad_log_level_is_refused_before_anything_starts(self):
        log_file = os.path.join(self.dir, "new", "velkd.log")
        r = velkd("--log-level", "velkd=loud", "--log-file", log_file,
                  "--config", os.path.join(self.dir, "absent.toml"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertTrue(r.stderr.startswith("Error: invalid --log-level\n\nCaused by:\n    "),
                        r.stderr)
        self.assertEqual(len(r.stderr.rstrip("\n").split("\n")), 4, r.stderr)
        self.assertFalse(os.path.exists(os.path.dirname(log_file)))

    def test_a_valid_environment_filter_wins_over_a_bad_log_level(self):
        r = velkd("--log-level", "velkd=loud", "--config", os.path.join(self.dir, "absent.toml"),
                  VELKD_LOG="warn")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Error: loading "), r.stderr)
        self.assertIn("velkd stopped with an error", r.stdout)


class ResetLogin(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velkd-reset-")
        self.config = os.path.join(self.dir, "riduzud.toml")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(serve_only_config(free_port()))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_users_json_is_owner_only_and_on_the_disk_before_its_rename(self):
        users = os.path.join(self.dir, "users.json")
        strace = shutil.which("strace")
        trace = os.path.join(self.dir, "trace")
        args = [VELKD, "reset-login", "--config", self.config]
        if strace:
            args = [strace, "-f", "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2",
                    "-o", trace] + args
        # A sanitizer build's leak check cannot run under ptrace.
        asan = (os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        r = subprocess.run(args, capture_output=True, text=True, env=env(ASAN_OPTIONS=asan),
                           timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.stat(users).st_mode & 0o777, 0o600)
        if not strace:
            self.skipTest("strace is not installed: the flushes are not observed")
        calls = read_file(trace).splitlines()
        opened = [i for i, c in enumerate(calls) if "users.json.tmp" in c and "openat(" in c]
        renamed = [i for i, c in enumerate(calls) if "users.json.tmp" in c and "rename" in c]
        self.assertTrue(opened and renamed, calls)
        fd = re.search(r"= (\d+)$", calls[opened[-1]]).group(1)
        between = calls[opened[-1]:renamed[-1]]
        self.assertTrue(any(re.search(r"fd?a?t?a?sync\(%s\)" % fd, c) for c in between), calls)
        # The folder is flushed after the rename.
        after = calls[renamed[-1]:]
        self.assertTrue(any("fsync(" in c for c in after), calls)


class ForegroundRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velkd-run-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_logs_to_a_new_file_in_a_new_folder_and_stops_on_sigint(self):
        port = free_port()
        config = os.path.join(self.dir, "riduzud.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(serve_only_config(port))
        log_file = os.path.join(self.dir, "new", "dir", "velkd.log")
        listening = "listening addr=127.0.0.1:%d" % port
        for run in (1, 2):  # the second run appends to the file of the first
            v = Running(["--config", config, "--log-file", log_file], cwd=self.dir)
            try:
                wait_for(lambda: read_file(log_file).count(listening) == run, "velkd to listen")
                status, stderr = v.stop()
            finally:
                v.kill()
            self.assertEqual(status, 0, stderr)
            self.assertEqual(stderr, "")
            self.assertEqual(v.output(), "")  # every line went to the file
            text = read_file(log_file)
            self.assertEqual(text.count("INFO velkd::daemon: shutting down"), run, text)
            self.assertNotIn("stopped with an error", text)
            self.assertNotIn("\x1b", text)

    def test_built_in_serve_local_config_answers_ntp(self):
        port = free_port()
        dashboard_port = free_port()
        with open(os.path.join(SOURCE_DIR, "daemon", "assets", "serve-local.toml"),
                  encoding="utf-8") as f:
            text = f.read()
        self.assertIn(":11123", text)
        text = text.replace(":11123", ":%d" % port).replace(":8123", ":%d" % dashboard_port)
        config = os.path.join(self.dir, "serve-local.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(text)

        v = Running(["--config", config], cwd=self.dir)
        try:
            wait_for(lambda: ("listening addr=127.0.0.1:%d" % port) in v.output(),
                     "velkd to listen")
            request = bytearray(48)
            request[0] = (0 << 6) | (4 << 3) | 3  # no leap warning, version 4, client
            transmit = struct.pack("!II", 0xE5A1B2C3, 0x12345678)
            request[40:48] = transmit
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(5)
                s.sendto(bytes(request), ("127.0.0.1", port))
                reply, peer = s.recvfrom(1024)
            status, stderr = v.stop()
        finally:
            v.kill()
        self.assertEqual(peer, ("127.0.0.1", port))
        self.assertEqual(len(reply), 48)
        self.assertEqual(reply[0] & 0x7, 4)          # server
        self.assertEqual((reply[0] >> 3) & 0x7, 4)   # the request's version
        self.assertEqual(reply[1], 10)               # stratum of the local clock
        self.assertEqual(reply[12:16], b"LOCL")
        self.assertEqual(reply[24:32], transmit)     # origin = our transmit time
        self.assertEqual(status, 0, stderr)
        self.assertIn("INFO velkd::daemon: shutting down", v.output())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    VELKD = os.path.abspath(sys.argv[1])
    SOURCE_DIR = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
