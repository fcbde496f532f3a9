#!/usr/bin/env python3
"""Performance figures of the plug-in beside plain tools, in one run.

Not a test: it asserts nothing about time. Each row is measured beside a
plain tool on the same machine in the same run, several times, and the
median is shown:

  1  "status" requests written as fast as the pipe takes them, until the
     last answer; beside `jq -c --unbuffered` doing the same per-line work
  2  spawn -> answer to "initialize" -> exit; beside `cat` echoing the line
  3  idle memory: VmRSS 0.5 s after the answer to "initialize"
     (rows 2 and 3 start with an empty data folder, or with a saved account
     when --saved-account is given)
  4  one "configure" line of exactly 16,777,216 bytes until its answer, peak
     RSS, and RSS 2 s later; beside `jq -c` on the same line
  5  1,000 "room.create" at once against a server that holds each request
     100 ms; beside an asyncio keep-alive client making the same requests
  6  a host that writes 200,000 "status" requests and reads nothing for 5 s:
     peak threads and RSS meanwhile, then the time until every answer has
     come (each exactly once)
  7  RSS 5 s after the last answer of a burst, against idle: 6,000 "status"
     with the host pausing 3 s before it reads, and 100,000 read at once
  8  wake-ups (voluntary context switches of all threads) in 20 s, after a
     little traffic and 5 s of quiet
  9  300,000 "room.create" that each fail at once (a saved account at a
     closed loopback port): RSS 5 s after the last answer, against idle
     with libcurl loaded (5 s after one such request)
 10  requests for one conversation with password, description and lobby,
     counted at the development server (halvern-devserver) as Talk 22, 21
     and 20; beside the four requests of a setting each

Rows 6, 7 and 9 watch the plug-in's thread count and kill it when it passes
--thread-guard, so that a build whose threads follow its unread answers
cannot take every process id of the machine.

The server of row 5 imitates the few Nextcloud and Talk endpoints the plug-in
uses; it runs in a child process (this script with --serve) on 127.0.0.1 and
ends with its standard input or after a fixed lifetime.

Row 10 takes halvern-devserver from the plug-in's build folder
(BUILD/tools/devserver/, beside BUILD/src/main/), or from --devserver.

Python 3 standard library only. Linux only (/proc, os.wait4).

  python3 bench/perf.py --plugin build-bench/src/main/halvern-nextcloud-talk
  python3 bench/perf.py --plugin PATH --only 1,3 --status-n 20000
"""

import argparse
import asyncio
import atexit
import base64
import concurrent.futures
import functools
import json
import os
import re
import resource
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1024 * 1024
BIG_LINE = 16 * MiB  # bytes before the LF
SERVER_LIFETIME = 1800.0  # the test server ends itself after this long at most

USER = "bench"
APP_PASSWORD = "bench-app-password-0123456789"


class BenchError(Exception):
    pass


# ---- children ---------------------------------------------------------------

_children = []  # every Popen started here; killed when the script ends


def spawn(argv, env=None, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL):
    p = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr, env=env, close_fds=True)
    _children.append(p)
    return p


def kill_children():
    for p in _children:
        if p.returncode is None:
            try:
                p.kill()
            except OSError:
                pass
            try:
                p.wait(timeout=5)
            except (subprocess.TimeoutExpired, ChildProcessError):
                pass
    _children.clear()


def forget(p):
    if p in _children:
        _children.remove(p)


def wait4(p, timeout):
    """Waits for p's exit within timeout; gives (exit status, rusage).
    Kills it when it does not end in time."""
    try:
        pidfd = os.pidfd_open(p.pid)
    except (AttributeError, OSError):
        pidfd = None
    try:
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid == p.pid:
                p.returncode = os.waitstatus_to_exitcode(status)
                forget(p)
                return p.returncode, usage
            left = deadline - time.monotonic()
            if left <= 0:
                p.kill()
                pid, status, usage = os.wait4(p.pid, 0)
                p.returncode = os.waitstatus_to_exitcode(status)
                forget(p)
                raise BenchError(f"{os.path.basename(p.args[0])} did not exit within {timeout:.0f} s (killed)")
            if pidfd is not None:
                select.select([pidfd], [], [], left)  # readable once the process has ended
            else:
                time.sleep(0.0005)
    finally:
        if pidfd is not None:
            os.close(pidfd)


def close_stdin(p):
    try:
        p.stdin.close()
    except OSError:
        pass


def proc_status(pid, field):
    """A field of /proc/PID/status as a number (kB for memory); None if gone."""
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            for line in f:
                if line.startswith(field.encode() + b":"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        return None
    return None


def proc_cpu_seconds(pid):
    """utime + stime of a running process from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        fields = f.read().rsplit(b")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


class LineReader:
    """Lines from a pipe, each read bounded by a deadline."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = bytearray()
        self.eof = False

    def fill(self, deadline):
        timeout = deadline - time.monotonic()
        if timeout <= 0:
            raise BenchError("timed out waiting for output")
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            raise BenchError("timed out waiting for output")
        chunk = os.read(self.fd, 1 << 16)
        if not chunk:
            self.eof = True
        self.buf += chunk
        return chunk

    def readline(self, deadline):
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                line = bytes(self.buf[: i + 1])
                del self.buf[: i + 1]
                return line
            if self.eof:
                raise BenchError("end of output before a full line")
            self.fill(deadline)

    def answer(self, want_id, deadline):
        """The answer to want_id, skipping notifications (lines without an id)."""
        while True:
            line = self.readline(deadline)
            msg = json.loads(line)
            if msg.get("id") == want_id:
                return msg


def writer_thread(fd, data, errors):
    """Writes data to fd as fast as the pipe takes it, then closes it."""

    def run():
        view = memoryview(data)
        try:
            while view:
                n = os.write(fd, view[: 1 << 20])
                view = view[n:]
        except OSError as e:
            errors.append(e)
        finally:
            try:
                os.close(fd)
            except OSError:
                pass

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


# A saved account in the form the plug-in reads back (the app password may
# stand in plain text); nothing of it is used before a request needs it.
SAVED_ACCOUNT = {"Server": "https://cloud.example.com", "LoginName": "alice", "AppPassword": "app-password"}


def data_folder(saved_account=False, account=None):
    """A fresh data folder: empty, with SAVED_ACCOUNT, or with the given account."""
    folder = tempfile.mkdtemp(prefix="hnt-perf-")
    if saved_account and account is None:
        account = SAVED_ACCOUNT
    if account is not None:
        with open(os.path.join(folder, "credentials.json"), "w") as f:
            json.dump(account, f)
    return folder


class Plugin:
    """The plug-in on pipes with a fresh data folder: empty, or with a saved account."""

    def __init__(self, path, timeout, saved_account=False, account=None):
        self.folder = data_folder(saved_account, account)
        env = dict(os.environ, HALVERN_PLUGIN_DATA=self.folder)
        self.timeout = timeout
        self.stderr = tempfile.TemporaryFile()
        self.proc = spawn([path], env=env, stderr=self.stderr)
        self.reader = LineReader(self.proc.stdout.fileno())
        self.next_id = 1

    @property
    def pid(self):
        return self.proc.pid

    def deadline(self):
        return time.monotonic() + self.timeout

    def send(self, obj):
        try:
            self.proc.stdin.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError as e:
            self.exited_within(2)
            raise BenchError(f"plug-in stopped reading (status {self.proc.returncode}): {self.stderr_text()}") from e

    def call(self, method, params=None, id_=None):
        if id_ is None:
            id_ = self.next_id
            self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": id_, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        try:
            answer = self.reader.answer(id_, self.deadline())
        except BenchError as e:
            if self.reader.eof and self.exited_within(2):
                raise BenchError(f"{method}: plug-in exited with status {self.proc.returncode}: "
                                 f"{self.stderr_text()}") from e
            raise
        if "error" in answer:
            raise BenchError(f"{method}: error answer {answer['error']}")
        return answer["result"]

    def finish(self):
        """Closes standard input and waits for the exit; gives the rusage."""
        close_stdin(self.proc)
        try:
            code, usage = wait4(self.proc, self.timeout)
        finally:
            self.proc.stdout.close()
            shutil.rmtree(self.folder, ignore_errors=True)
        if code != 0:
            raise BenchError(f"plug-in exited with status {code}: {self.stderr_text()}")
        self.stderr.close()
        return usage

    def exited_within(self, seconds):
        try:
            self.proc.wait(timeout=seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read()[-500:].decode(errors="replace").strip()

    def kill(self):
        if self.proc.returncode is None:
            self.proc.kill()
            try:
                wait4(self.proc, 10)
            except (BenchError, ChildProcessError):
                pass
        shutil.rmtree(self.folder, ignore_errors=True)


def median(values):
    return statistics.median(values)


# ---- row 1: "status" throughput ---------------------------------------------

ID_RE = re.compile(rb'"id":(\d+)')


def pump_status(proc, first_line, lines, n, timeout, nap):
    """Sends first_line and waits for its answer (id 0), then writes all lines
    from a writer thread and reads until answers to ids 1..n have come.
    Gives (seconds, errors, CPU seconds of the child before the timed part)."""
    reader = LineReader(proc.stdout.fileno())
    deadline = time.monotonic() + timeout
    proc.stdin.write(first_line)
    proc.stdin.flush()
    while True:
        line = reader.readline(deadline)
        m = ID_RE.search(line)
        if m and int(m.group(1)) == 0:
            break
    cpu_before = proc_cpu_seconds(proc.pid)
    seen = bytearray(n + 1)
    count = 0
    errors = 0
    write_errors = []
    fd = os.dup(proc.stdin.fileno())
    proc.stdin.close()
    start = time.perf_counter()
    writer = writer_thread(fd, lines, write_errors)
    deadline = time.monotonic() + timeout
    buf = reader.buf
    while count < n:
        end = buf.rfind(b"\n")
        if end >= 0:
            block = bytes(buf[: end + 1])
            del buf[: end + 1]
            errors += block.count(b'"error":')
            for m in ID_RE.finditer(block):
                k = int(m.group(1))
                if 1 <= k <= n and not seen[k]:
                    seen[k] = 1
                    count += 1
            continue
        if reader.eof:
            raise BenchError(f"output ended after {count} of {n} answers")
        if len(reader.fill(deadline)) < 16384 and nap > 0:
            # A short read: let answers gather for a moment rather than wake
            # per line, so that this reader costs little next to the child.
            # The pipe holds far more than arrives meanwhile.
            time.sleep(nap)
    elapsed = time.perf_counter() - start
    writer.join(timeout)
    if write_errors:
        raise BenchError(f"writing requests: {write_errors[0]}")
    return elapsed, errors, cpu_before


def row_status(args):
    n = args.status_n
    lines = b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"status"}\n' % k for k in range(1, n + 1))
    jq_filter = '{jsonrpc:"2.0",id:.id,result:{connected:false}}'
    plugin_rates, plugin_cpu, jq_rates, jq_cpu = [], [], [], []
    errors_total = 0
    for _ in range(args.status_runs):
        # The plug-in; its warm-up line is "initialize".
        p = Plugin(args.plugin, args.timeout)
        try:
            elapsed, errors, cpu_before = pump_status(
                p.proc, b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{}}\n', lines, n, args.timeout,
                args.reader_nap_us / 1e6)
            usage = p.finish()
        except BaseException:
            p.kill()
            raise
        errors_total += errors
        plugin_rates.append(n / elapsed)
        plugin_cpu.append((usage.ru_utime + usage.ru_stime - cpu_before) / n * 1e6)

        # jq on the same input; its warm-up line is a "status" with id 0.
        q = spawn(["jq", "-c", "--unbuffered", jq_filter])
        try:
            elapsed, _, cpu_before = pump_status(
                q, b'{"jsonrpc":"2.0","id":0,"method":"status"}\n', lines, n, args.timeout,
                args.reader_nap_us / 1e6)
            code, usage = wait4(q, args.timeout)
        finally:
            if q.returncode is None:
                q.kill()
            q.stdout.close()
        if code != 0:
            raise BenchError(f"jq exited with status {code}")
        jq_rates.append(n / elapsed)
        jq_cpu.append((usage.ru_utime + usage.ru_stime - cpu_before) / n * 1e6)

    pr, jr = median(plugin_rates), median(jq_rates)
    ratio = pr / jr
    note = f"{errors_total} error answers" if errors_total else ""
    return [Row(f'1 "status" x {n:,} pipelined',
                f"{pr / 1000:.1f} k/s, {median(plugin_cpu):.1f} us CPU/req",
                f"jq {jr / 1000:.1f} k/s, {median(jq_cpu):.1f} us CPU/req",
                f"{ratio:.2f}x", ">= 1x (aim 2x)", ratio >= 1 and not errors_total, note,
                runs=(plugin_rates, jq_rates), unit="req/s")]


# ---- row 2: spawn -> initialize -> exit ----------------------------------------

INIT_LINE = b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}\n'


def discard(p):
    """Kills p if it still runs and closes its output."""
    if p.returncode is None:
        p.kill()
        wait4(p, 10)
    p.stdout.close()


def start_plugin_once(args):
    folder = data_folder(args.saved_account)
    env = dict(os.environ, HALVERN_PLUGIN_DATA=folder)
    try:
        start = time.perf_counter()
        p = spawn([args.plugin], env=env)
        try:
            reader = LineReader(p.stdout.fileno())
            p.stdin.write(INIT_LINE)
            p.stdin.flush()
            deadline = time.monotonic() + args.timeout
            while True:
                msg = json.loads(reader.readline(deadline))
                if msg.get("id") == 1:
                    break
            if "result" not in msg:
                raise BenchError(f"initialize: {msg}")
            close_stdin(p)
            code, _ = wait4(p, args.timeout)
            elapsed = time.perf_counter() - start
        finally:
            discard(p)
        if code != 0:
            raise BenchError(f"plug-in exited with status {code}")
        return elapsed
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def cat_once(args):
    start = time.perf_counter()
    p = spawn(["cat"])
    try:
        reader = LineReader(p.stdout.fileno())
        p.stdin.write(INIT_LINE)
        p.stdin.flush()
        line = reader.readline(time.monotonic() + args.timeout)
        if line != INIT_LINE:
            raise BenchError("cat echoed something else")
        close_stdin(p)
        wait4(p, args.timeout)
        elapsed = time.perf_counter() - start
    finally:
        discard(p)
    return elapsed


def account_note(args):
    return ", saved account" if args.saved_account else ""


def row_start(args):
    plugin, cat = [], []
    for _ in range(args.start_runs):  # alternated, so both see the same load
        plugin.append(start_plugin_once(args))
        cat.append(cat_once(args))
    pm, cm = median(plugin) * 1000, median(cat) * 1000
    ratio = pm / cm
    return [Row("2 spawn -> initialize -> exit" + account_note(args), f"{pm:.1f} ms", f"cat {cm:.1f} ms", f"{ratio:.2f}x", "<= 3x",
                ratio <= 3, runs=(plugin, cat), unit="s")]


# ---- row 3: idle memory -----------------------------------------------------------


def idle_rss_once(args):
    p = Plugin(args.plugin, args.timeout, args.saved_account)
    try:
        p.call("initialize", {})
        time.sleep(0.5)
        rss = proc_status(p.pid, "VmRSS")
        p.finish()
    except BaseException:
        p.kill()
        raise
    if rss is None:
        raise BenchError("no VmRSS")
    return rss / 1024


def row_idle(args, results):
    values = [idle_rss_once(args) for _ in range(args.idle_runs)]
    m = median(values)
    results["idle_mib"] = m
    return [Row("3 idle RSS 0.5 s after initialize" + account_note(args), f"{m:.1f} MiB", "-", "-", "<= 6 MiB", m <= 6, runs=(values,),
                unit="MiB")]


# ---- row 4: one 16 MiB line -----------------------------------------------------------


def big_line():
    head = b'{"jsonrpc":"2.0","id":1,"method":"configure","params":{"language":"de","padding":"'
    tail = b'"}}'
    line = head + b"x" * (BIG_LINE - len(head) - len(tail)) + tail
    assert len(line) == BIG_LINE, len(line)
    return line + b"\n"


def big_plugin_once(args, line):
    p = Plugin(args.plugin, args.timeout)
    try:
        p.call("initialize", {}, id_=2)
        time.sleep(0.5)
        idle = proc_status(p.pid, "VmRSS")
        fd = os.dup(p.proc.stdin.fileno())
        write_errors = []
        start = time.perf_counter()
        writer = writer_thread(fd, line, write_errors)
        answer = p.reader.answer(1, p.deadline())
        elapsed = time.perf_counter() - start
        hwm = proc_status(p.pid, "VmHWM")
        writer.join(args.timeout)
        if write_errors:
            raise BenchError(f"writing the line: {write_errors[0]}")
        if "result" not in answer:
            raise BenchError(f"configure: {answer}")
        time.sleep(2)
        after = proc_status(p.pid, "VmRSS")
        p.finish()
    except BaseException:
        p.kill()
        raise
    return elapsed, hwm / 1024, after / 1024, idle / 1024


def big_jq_once(args, line):
    start = time.perf_counter()
    q = spawn(["jq", "-c", '{jsonrpc:"2.0",id:.id,result:true}'])
    try:
        write_errors = []
        writer = writer_thread(os.dup(q.stdin.fileno()), line, write_errors)
        q.stdin.close()
        reader = LineReader(q.stdout.fileno())
        deadline = time.monotonic() + args.timeout
        while not reader.eof:
            reader.fill(deadline)
        code, usage = wait4(q, args.timeout)
        elapsed = time.perf_counter() - start
        writer.join(args.timeout)
    finally:
        if q.returncode is None:
            q.kill()
            wait4(q, 10)
        q.stdout.close()
    if code != 0 or write_errors:
        raise BenchError(f"jq exited with status {code}")
    if json.loads(reader.buf).get("result") is not True:
        raise BenchError("jq gave something else")
    return elapsed, usage.ru_maxrss / 1024  # ru_maxrss is in KiB on Linux


def row_big(args, results):
    line = big_line()
    times, hwms, afters, idles, jq_times, jq_rss = [], [], [], [], [], []
    for _ in range(args.big_runs):
        t, hwm, after, idle = big_plugin_once(args, line)
        times.append(t)
        hwms.append(hwm)
        afters.append(after)
        idles.append(idle)
        t, rss = big_jq_once(args, line)
        jq_times.append(t)
        jq_rss.append(rss)
    del line
    t, jt = median(times), median(jq_times)
    hwm, jrss = median(hwms), median(jq_rss)
    after = median(afters)
    idle = results.get("idle_mib")
    idle_from = "row 3"
    if idle is None:
        idle, idle_from = median(idles), "same process"
    size = BIG_LINE / MiB
    return [
        Row("4 16 MiB configure line: time", f"{t:.3f} s", f"jq {jt:.3f} s", f"{t / jt:.2f}x", "<= 2x jq",
            t / jt <= 2, runs=(times, jq_times), unit="s"),
        Row("4 ... peak RSS (VmHWM) / line", f"{hwm:.1f} MiB", f"jq {jrss:.1f} MiB", f"{hwm / size:.2f}x line",
            "<= 3x line", hwm / size <= 3, runs=(hwms, jq_rss), unit="MiB"),
        Row("4 ... RSS 2 s later / idle", f"{after:.1f} MiB", f"idle {idle:.1f} MiB", f"{after / idle:.2f}x",
            "<= 2x idle", after / idle <= 2, f"idle from {idle_from}", runs=(afters,), unit="MiB"),
    ]


# ---- row 5: conversations against a slow server ----------------------------------------------


class ServerStats:
    def __init__(self):
        self.reset(0.0)

    def reset(self, hold):
        self.hold = hold
        self.requests = 0
        self.kinds = {}
        self.connections = 0
        self.failures = 0

    def count(self, kind, ok):
        self.requests += 1
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        if not ok:
            self.failures += 1

    def snapshot(self):
        return {"requests": self.requests, "kinds": dict(self.kinds), "connections": self.connections,
                "failures": self.failures}


REASONS = {200: "OK", 201: "Created", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           405: "Method Not Allowed", 411: "Length Required"}


@functools.lru_cache(maxsize=64)
def ocs_plain(status, message=""):
    return ocs_body(status, None, message)


def ocs_body(status, data=None, message=""):
    ok = 200 <= status <= 299
    meta = {"status": "ok" if ok else "failure", "statuscode": status, "message": message or ("OK" if ok else "")}
    return json.dumps({"ocs": {"meta": meta, "data": [] if data is None else data}}, separators=(",", ":")).encode()


ROOM_PATH = "/ocs/v2.php/apps/spreed/api/v4/room"


class NextcloudImitation:
    """The answers of Nextcloud and Talk to the requests of a login with an
    app password and of conversation creations. Talk 20: the password comes
    in a request of its own."""

    def __init__(self, stats):
        self.stats = stats
        self.next_room = 1
        self.auth = "Basic " + base64.b64encode(f"{USER}:{APP_PASSWORD}".encode()).decode()

    def handle(self, method, target, headers, body):
        """Gives (status, body, kind)."""
        path = target.split("?", 1)[0]
        if headers.get("authorization") != self.auth:
            return 401, ocs_body(401, message="Current user is not logged in"), "unauthorized"
        if headers.get("ocs-apirequest") != "true":
            return 400, ocs_body(400, message="no OCS-APIRequest header"), "bad"
        if path == "/ocs/v2.php/core/getapppassword" and method == "GET":
            return 403, ocs_body(403, message="You cannot request an new apppassword with an apppassword"), \
                "getapppassword"
        if path == "/ocs/v2.php/cloud/user" and method == "GET":
            return 200, ocs_body(200, {"enabled": True, "id": USER, "displayname": "Bench User"}), "user"
        if path == "/ocs/v2.php/cloud/capabilities" and method == "GET":
            caps = {
                "core": {"pollinterval": 60, "webdav-root": "remote.php/webdav", "mod-rewrite-working": False},
                "spreed": {
                    "features": ["audio", "video", "chat-v2", "conversation-v4", "webinary-lobby", "room-description"],
                    "config": {"conversations": {"can-create": True, "force-passwords": False}},
                    "version": "20.0.0",
                },
            }
            return 200, ocs_body(200, {"version": {"major": 31, "string": "31.0.0"}, "capabilities": caps}), \
                "capabilities"
        if path == ROOM_PATH and method == "POST":
            try:
                params = json.loads(body)
                ok = params["roomType"] == 3 and isinstance(params["roomName"], str) and params["roomName"]
            except (ValueError, KeyError, TypeError):
                ok = False
            if not ok:
                return 400, ocs_body(400), "room-bad"
            token = "b%07d" % self.next_room
            self.next_room += 1
            return 201, ocs_body(201, {"id": self.next_room, "token": token, "type": 3, "name": params["roomName"]}), \
                "room"
        if path.startswith(ROOM_PATH + "/") and method == "PUT":
            action = path[len(ROOM_PATH) + 1:].split("/", 1)
            action = action[1] if len(action) == 2 else ""
            want = {"password": "password", "description": "description", "webinar/lobby": "state"}.get(action)
            try:
                ok = want is not None and want in json.loads(body)
            except ValueError:
                ok = False
            if not ok:
                return 400, ocs_body(400), "put-bad"
            return 200, ocs_plain(200), action
        return 404, ocs_body(404), "unknown"


class HTTPConnection(asyncio.Protocol):
    """HTTP/1.1 with keep-alive and Content-Length bodies; one request at a
    time per connection, each answer held for the current hold time."""

    def __init__(self, app, stats):
        self.app = app
        self.stats = stats
        self.buf = bytearray()
        self.busy = False
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        self.stats.connections += 1

    def data_received(self, data):
        self.buf += data
        if not self.busy:
            self.next_request()

    def connection_lost(self, exc):
        self.transport = None

    def next_request(self):
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            return
        head = bytes(self.buf[:end]).decode("latin-1").split("\r\n")
        try:
            method, target, _ = head[0].split(" ", 2)
        except ValueError:
            self.fail()
            return
        headers = {}
        for h in head[1:]:
            name, _, value = h.partition(":")
            headers[name.strip().lower()] = value.strip()
        if "chunked" in headers.get("transfer-encoding", "").lower():
            self.fail()
            return
        length = int(headers.get("content-length", "0") or "0")
        if len(self.buf) < end + 4 + length:
            return
        body = bytes(self.buf[end + 4:end + 4 + length])
        del self.buf[:end + 4 + length]
        status, payload, kind = self.app.handle(method, target, headers, body)
        self.stats.count(kind, status < 300 or kind in ("getapppassword",))
        close = headers.get("connection", "").lower() == "close"
        answer = (b"HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\n%s\r\n"
                  % (status, REASONS.get(status, "Status").encode(), len(payload),
                     b"Connection: close\r\n" if close else b"")) + payload
        self.busy = True
        if self.stats.hold > 0:
            asyncio.get_running_loop().call_later(self.stats.hold, self.send, answer, close)
        else:
            self.send(answer, close)

    def send(self, answer, close):
        self.busy = False
        if self.transport is None:
            return
        self.transport.write(answer)
        if close:
            self.transport.close()
            return
        if self.buf:
            self.next_request()

    def fail(self):
        self.stats.count("malformed", False)
        if self.transport is not None:
            self.transport.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            self.transport.close()


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard != resource.RLIM_INFINITY else 65536
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def serve_main():
    """The server process: prints its port, then takes commands on standard
    input ("hold SECONDS" resets the counters and sets the hold time, "stats"
    prints them as JSON); ends with its input or after SERVER_LIFETIME."""
    raise_fd_limit()
    stats = ServerStats()
    app = NextcloudImitation(stats)

    async def main():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(lambda: HTTPConnection(app, stats), "127.0.0.1", 0, backlog=4096)
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        done = loop.create_future()

        def in_loop(fn):
            # Runs fn on the server's loop and gives its result.
            result = concurrent.futures.Future()

            def run():
                try:
                    result.set_result(fn())
                except BaseException as e:  # noqa: BLE001 - handed to the command thread
                    result.set_exception(e)

            loop.call_soon_threadsafe(run)
            return result.result(30)

        def commands():
            for line in sys.stdin:
                word = line.split()
                if not word:
                    continue
                if word[0] == "hold":
                    in_loop(lambda: stats.reset(float(word[1])))
                    print("ok", flush=True)
                elif word[0] == "stats":
                    print(json.dumps(in_loop(stats.snapshot)), flush=True)
            loop.call_soon_threadsafe(lambda: done.done() or done.set_result(None))

        threading.Thread(target=commands, daemon=True).start()
        try:
            await asyncio.wait_for(done, SERVER_LIFETIME)
        except asyncio.TimeoutError:
            pass
        server.close()

    asyncio.run(main())
    os._exit(0)


class ServerProcess:
    def __init__(self, timeout):
        self.timeout = timeout
        self.proc = spawn([sys.executable, os.path.abspath(__file__), "--serve"])
        self.reader = LineReader(self.proc.stdout.fileno())
        self.port = int(self.reader.readline(time.monotonic() + timeout))

    def command(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()
        return self.reader.readline(time.monotonic() + self.timeout).decode().strip()

    def hold(self, seconds):
        if self.command(f"hold {seconds}") != "ok":
            raise BenchError("server did not take the command")

    def stats(self):
        return json.loads(self.command("stats"))

    def close(self):
        close_stdin(self.proc)
        try:
            wait4(self.proc, 10)
        except BenchError:
            pass
        self.proc.stdout.close()


def room_params(k, lobby):
    return {"name": f"Bench room {k}", "password": f"secret-{k}-pass", "description": f"Benchmark conversation {k}",
            "lobbyUntil": lobby}


def rooms_plugin_once(args, server):
    n = args.rooms
    p = Plugin(args.plugin, args.timeout)
    try:
        p.call("initialize", {}, id_="init")
        server.hold(0)
        status = p.call("login.password", {"server": f"http://127.0.0.1:{server.port}", "user": USER,
                                           "password": APP_PASSWORD}, id_="login")
        if not status.get("connected"):
            raise BenchError(f"login.password: {status}")
        lobby = int(time.time()) + 3600
        blob = b"".join(json.dumps({"jsonrpc": "2.0", "id": k, "method": "room.create",
                                    "params": room_params(k, lobby)}, separators=(",", ":")).encode() + b"\n"
                        for k in range(1, n + 1))
        server.hold(args.hold_ms / 1000)

        peak = [0]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                threads = proc_status(p.pid, "Threads")
                if threads is not None and threads > peak[0]:
                    peak[0] = threads
                stop.wait(0.002)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        seen = set()
        errors = 0
        try:
            write_errors = []
            start = time.perf_counter()
            writer = writer_thread(os.dup(p.proc.stdin.fileno()), blob, write_errors)
            deadline = p.deadline()
            while len(seen) < n:
                msg = json.loads(p.reader.readline(deadline))
                k = msg.get("id")
                if not isinstance(k, int) or not 1 <= k <= n or k in seen:
                    continue
                seen.add(k)
                result = msg.get("result")
                if not isinstance(result, dict) or not result.get("token") or result.get("warnings"):
                    errors += 1
            elapsed = time.perf_counter() - start
            writer.join(args.timeout)
            if write_errors:
                raise BenchError(f"writing requests: {write_errors[0]}")
        finally:
            stop.set()
            sampler.join()
        stats = server.stats()
        server.hold(0)
        p.finish()
    except BaseException:
        p.kill()
        raise
    return elapsed, errors, peak[0], stats


async def client_rooms(port, n, timeout):
    auth = "Basic " + base64.b64encode(f"{USER}:{APP_PASSWORD}".encode()).decode()
    lobby = int(time.time()) + 3600

    async def exchange(reader, writer, method, path, body):
        data = json.dumps(body, separators=(",", ":")).encode()
        writer.write((f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: {auth}\r\n"
                      f"User-Agent: perf-client\r\nAccept: application/json\r\nOCS-APIRequest: true\r\n"
                      f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n").encode() + data)
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        length = 0
        for h in lines[1:]:
            name, _, value = h.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        payload = await reader.readexactly(length)
        return status, payload

    async def one(k):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            prm = room_params(k, lobby)
            status, payload = await exchange(reader, writer, "POST", ROOM_PATH,
                                             {"roomName": prm["name"], "roomType": 3})
            if status != 201:
                return False
            token = json.loads(payload)["ocs"]["data"]["token"]
            base = f"{ROOM_PATH}/{token}"
            ok = True
            for path, body in ((base + "/password", {"password": prm["password"]}),
                               (base + "/description", {"description": prm["description"]}),
                               (base + "/webinar/lobby", {"state": 1, "timer": lobby})):
                status, _ = await exchange(reader, writer, "PUT", path, body)
                ok = ok and status == 200
            return ok
        finally:
            writer.close()

    start = time.perf_counter()
    results = await asyncio.wait_for(asyncio.gather(*(one(k) for k in range(1, n + 1)), return_exceptions=True),
                                     timeout)
    elapsed = time.perf_counter() - start
    failed = sum(1 for r in results if r is not True)
    return elapsed, failed


def rooms_client_once(args, server):
    server.hold(args.hold_ms / 1000)
    elapsed, failed = asyncio.run(client_rooms(server.port, args.rooms, args.timeout))
    stats = server.stats()
    server.hold(0)
    return elapsed, failed, stats


def describe_kinds(stats):
    return ", ".join(f"{k} {v}" for k, v in sorted(stats["kinds"].items()))


def row_rooms(args):
    n = args.rooms
    server = ServerProcess(args.timeout)
    try:
        times, threads, client_times = [], [], []
        errors = client_failed = 0
        plugin_stats = client_stats = None
        expected = {"room": n, "password": n, "description": n, "webinar/lobby": n}
        for _ in range(args.room_runs):
            t, e, peak, stats = rooms_plugin_once(args, server)
            times.append(t)
            threads.append(peak)
            errors += e
            if stats["kinds"] != expected or stats["failures"]:
                raise BenchError(f"plug-in requests seen by the server: {describe_kinds(stats)}")
            plugin_stats = stats
            t, f, stats = rooms_client_once(args, server)
            client_times.append(t)
            client_failed += f
            if stats["kinds"] != expected or stats["failures"]:
                raise BenchError(f"client requests seen by the server: {describe_kinds(stats)}")
            client_stats = stats
    finally:
        server.close()
    pt, ct = median(times), median(client_times)
    ratio = pt / ct
    lost = errors + client_failed
    note = (f"server saw {plugin_stats['requests']:,} requests per plug-in run on "
            f"{plugin_stats['connections']} connections, {client_stats['requests']:,} per client run on "
            f"{client_stats['connections']}; {errors} plug-in answers not a clean result, {client_failed} client "
            f"sequences failed")
    return [Row(f'5 {n:,} "room.create" at once, {args.hold_ms} ms hold',
                f"{pt:.3f} s, peak {max(threads)} threads", f"client {ct:.3f} s", f"{ratio:.2f}x",
                "<= 1.2x, none lost", ratio <= 1.2 and lost == 0, note, runs=(times, client_times), unit="s")]


# ---- rows 6 to 9: a host that stops reading, memory after bursts, quiet when idle ----


def proc_fields(path, *fields):
    """Fields of /proc/PATH/status as numbers (kB for memory); {} once gone."""
    want = {f.encode() + b":": f for f in fields}
    out = {}
    try:
        with open(f"/proc/{path}/status", "rb") as f:
            for line in f:
                key = line.split(b"\t", 1)[0].split(b" ", 1)[0]
                if key in want:
                    out[want[key]] = int(line.split()[1])
    except (OSError, ValueError, IndexError):
        return {}
    return out


class Sampler:
    """Samples a process's thread count and VmRSS every few milliseconds and
    keeps the peaks. Kills the process when its threads pass guard: a plug-in
    whose threads follow its unread answers would otherwise take every process
    id of the machine, which other programs share."""

    def __init__(self, proc, guard, interval=0.002):
        self.proc, self.guard, self.interval = proc, guard, interval
        self.threads = 0
        self.rss_kb = 0
        self.killed = None  # (threads, seconds after the start) when the guard fired
        self.start = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            f = proc_fields(self.proc.pid, "Threads", "VmRSS")
            if "Threads" not in f:
                return
            self.threads = max(self.threads, f["Threads"])
            self.rss_kb = max(self.rss_kb, f.get("VmRSS", 0))
            if f["Threads"] > self.guard:
                self.killed = (f["Threads"], time.monotonic() - self.start)
                try:
                    self.proc.kill()
                except OSError:
                    pass
                return
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def peaks(self):
        """(threads, MiB) so far."""
        return self.threads, self.rss_kb / 1024

    def guard_text(self):
        threads, seconds = self.killed
        return (f"killed by the guard at {threads:,} threads, {seconds:.2f} s after the start "
                f"({self.rss_kb / 1024:.0f} MiB)")


def status_lines(first, n):
    return b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"status"}\n' % k for k in range(first, first + n))


def collect_answers(reader, first, n, deadline, nap=0.0):
    """Reads until answers to ids first..first+n-1 have all come; gives the
    number of second answers to one of them and of error answers."""
    seen = bytearray(n)
    count = dups = errors = 0
    buf = reader.buf
    while count < n:
        end = buf.rfind(b"\n")
        if end >= 0:
            block = bytes(buf[: end + 1])
            del buf[: end + 1]
            errors += block.count(b'"error":')
            for m in ID_RE.finditer(block):
                k = int(m.group(1)) - first
                if 0 <= k < n:
                    if seen[k]:
                        dups += 1
                    else:
                        seen[k] = 1
                        count += 1
            continue
        if reader.eof:
            raise BenchError(f"output ended after {count:,} of {n:,} answers")
        if len(reader.fill(deadline)) < 16384 and nap > 0:
            time.sleep(nap)  # as in row 1: let answers gather rather than wake per line
    return dups, errors


def drain_ids(reader, deadline):
    """Reads the output to its end; gives the number of answers in it."""
    while not reader.eof:
        reader.fill(deadline)
    n = len(ID_RE.findall(bytes(reader.buf)))
    reader.buf.clear()
    return n


def guard_fired(p, sampler):
    """After a failure in a guarded run: stops the sampler and ends the
    plug-in. True when the thread guard had killed it (the run then counts
    as stopped by the guard, not as an error)."""
    if sampler is not None:
        sampler.stop()
    p.kill()
    return sampler is not None and sampler.killed is not None


def backlog_once(args, lines):
    n = args.backlog_n
    p = Plugin(args.plugin, args.timeout)
    sampler = None
    try:
        p.call("initialize", {}, id_=0)
        write_errors = []
        fd = os.dup(p.proc.stdin.fileno())
        p.proc.stdin.close()  # the writer's copy ends the input when all is written
        sampler = Sampler(p.proc, args.thread_guard)
        writer = writer_thread(fd, lines, write_errors)
        time.sleep(args.backlog_pause)  # the host writes and reads nothing
        if sampler.killed:
            sampler.stop()
            p.kill()
            return None, sampler
        paused = sampler.peaks()
        start = time.perf_counter()
        dups, errors = collect_answers(p.reader, 1, n, p.deadline())
        elapsed = time.perf_counter() - start
        writer.join(args.timeout)
        if write_errors:
            raise BenchError(f"writing requests: {write_errors[0]}")
        dups += drain_ids(p.reader, p.deadline())
        sampler.stop()
        p.finish()
    except BaseException:
        if guard_fired(p, sampler):
            return None, sampler
        raise
    return (paused, elapsed, dups, errors), sampler


def row_backlog(args):
    n = args.backlog_n
    lines = status_lines(1, n)
    paused_threads, paused_rss, whole_threads, whole_rss, times = [], [], [], [], []
    bad = 0
    for _ in range(args.backlog_runs):
        result, sampler = backlog_once(args, lines)
        if result is None:
            return [Row(f'6 {n:,} "status", host reads nothing for {args.backlog_pause:g} s', sampler.guard_text(),
                        "-", "-", "<= 64 threads, <= 64 MiB", False)]
        (threads, rss), elapsed, dups, errors = result
        paused_threads.append(threads)
        paused_rss.append(rss)
        whole_threads.append(sampler.threads)
        whole_rss.append(sampler.rss_kb / 1024)
        times.append(elapsed)
        bad += dups + errors
    t, r = max(paused_threads), max(paused_rss)
    met = t <= 64 and r <= 64 and bad == 0
    return [Row(f'6 {n:,} "status", host reads nothing for {args.backlog_pause:g} s',
                f"peak {t} threads, {r:.1f} MiB; then all in {median(times):.2f} s", "-", "-",
                "<= 64 threads, <= 64 MiB, each answered once", met,
                f"whole run peak {max(whole_threads)} threads, {max(whole_rss):.1f} MiB; "
                f"{bad} duplicate or error answers", runs=(paused_rss,), unit="MiB")]


def burst_once(args, n, pause):
    """A plug-in at rest, then n "status" requests; the host reads them at once
    or after pause seconds. Gives (idle MiB, MiB quiet seconds after the last
    answer, sampler, threads then, bad answers), or None when the guard fired."""
    p = Plugin(args.plugin, args.timeout)
    sampler = None
    try:
        p.call("initialize", {}, id_=0)
        time.sleep(0.5)
        idle = proc_status(p.pid, "VmRSS")
        write_errors = []
        sampler = Sampler(p.proc, args.thread_guard)
        # A copy of the input for the writer: the plug-in's own stays open.
        writer = writer_thread(os.dup(p.proc.stdin.fileno()), status_lines(1, n), write_errors)
        if pause:
            time.sleep(pause)
        dups, errors = collect_answers(p.reader, 1, n, p.deadline(), args.reader_nap_us / 1e6)
        writer.join(args.timeout)
        if write_errors:
            raise BenchError(f"writing requests: {write_errors[0]}")
        time.sleep(args.quiet)
        after = proc_fields(p.pid, "VmRSS", "Threads")
        sampler.stop()
        p.finish()
    except BaseException:
        if guard_fired(p, sampler):
            return None, sampler
        raise
    return (idle / 1024, after["VmRSS"] / 1024, after["Threads"], dups + errors), sampler


def row_bursts(args):
    rows = []
    for n, pause in ((args.pause_burst_n, args.burst_pause), (args.burst_n, 0.0)):
        what = (f'7 {n:,} "status", host pauses {pause:g} s' if pause else f'7 {n:,} "status" burst')
        what += f": RSS {args.quiet:g} s after"
        ratios, afters, idles, peaks, threads = [], [], [], [], []
        bad = 0
        failed = None
        for _ in range(args.burst_runs):
            result, sampler = burst_once(args, n, pause)
            if result is None:
                failed = sampler.guard_text()
                break
            idle, after, left, b = result
            idles.append(idle)
            afters.append(after)
            ratios.append(after / idle)
            peaks.append(sampler.peaks())
            threads.append(left)
            bad += b
        if failed:
            rows.append(Row(what, failed, "-", "-", "<= 2x idle", False))
            continue
        ratio = median(ratios)
        rows.append(Row(what, f"{median(afters):.1f} MiB", f"idle {median(idles):.1f} MiB", f"{ratio:.2f}x",
                        "<= 2x idle", ratio <= 2 and bad == 0,
                        f"peak {max(t for t, _ in peaks)} threads, {max(r for _, r in peaks):.1f} MiB; "
                        f"{max(threads)} threads after; {bad} duplicate or error answers",
                        runs=(afters, idles), unit="MiB"))
    return rows


class ClosedPort:
    """A loopback port that refuses every connection: bound, never listening."""

    def __init__(self):
        import socket
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def account(self):
        return {"Server": f"http://127.0.0.1:{self.port}", "LoginName": USER, "AppPassword": APP_PASSWORD}

    def close(self):
        self.sock.close()


def room_lines(first, n):
    return b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"room.create","params":{"name":"Bench room %d"}}\n' % (k, k)
                    for k in range(first, first + n))


def task_switches(pid):
    """voluntary_ctxt_switches of each thread of pid: {tid: count}."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        f = proc_fields(f"{pid}/task/{tid}", "voluntary_ctxt_switches")
        if f:
            out[tid] = f["voluntary_ctxt_switches"]
    return out


def wakeups_once(args, port):
    p = Plugin(args.plugin, args.timeout, account=port.account())
    try:
        p.call("initialize", {}, id_=0)
        # Some traffic first: a burst of "status" and conversations that fail
        # at once at a closed port, each under its own time limit.
        p.proc.stdin.write(status_lines(1, 1000) + room_lines(1001, 20))
        p.proc.stdin.flush()
        dups, _ = collect_answers(p.reader, 1, 1020, p.deadline())
        time.sleep(args.quiet)
        before = task_switches(p.pid)
        time.sleep(args.wake_window)
        after = task_switches(p.pid)
        p.finish()
    except BaseException:
        p.kill()
        raise
    # A thread that ended in between woke at least once to end.
    wakeups = sum(c - before.get(t, 0) for t, c in after.items()) + sum(1 for t in before if t not in after)
    return wakeups, len(after), dups


def row_wakeups(args):
    port = ClosedPort()
    try:
        results = [wakeups_once(args, port) for _ in range(args.wake_runs)]
    finally:
        port.close()
    wakeups = [w for w, _, _ in results]
    m = median(wakeups)
    return [Row(f"8 wake-ups in {args.wake_window:g} s after {args.quiet:g} s quiet", f"{m:g}, {results[0][1]} threads",
                "-", "-", "0", m == 0 and not any(d for _, _, d in results),
                "after 1,000 \"status\" and 20 \"room.create\" that fail at a closed port",
                runs=(wakeups,), unit="wake-ups")]


def failing_rooms_once(args, port):
    n = args.failing_n
    p = Plugin(args.plugin, args.timeout, account=port.account())
    sampler = None
    try:
        p.call("initialize", {}, id_=0)
        # Idle with libcurl loaded: after one such request and the quiet.
        p.proc.stdin.write(room_lines(n + 1, 1))
        p.proc.stdin.flush()
        collect_answers(p.reader, n + 1, 1, p.deadline())
        time.sleep(args.quiet)
        idle = proc_status(p.pid, "VmRSS")
        write_errors = []
        sampler = Sampler(p.proc, args.thread_guard)
        writer = writer_thread(os.dup(p.proc.stdin.fileno()), room_lines(1, n), write_errors)
        start = time.perf_counter()
        # Each request tries two connections; a few thousand a second.
        deadline = time.monotonic() + args.timeout + n / 500
        dups, errors = collect_answers(p.reader, 1, n, deadline, args.reader_nap_us / 1e6)
        elapsed = time.perf_counter() - start
        writer.join(args.timeout)
        if write_errors:
            raise BenchError(f"writing requests: {write_errors[0]}")
        time.sleep(args.quiet)
        after = proc_status(p.pid, "VmRSS")
        sampler.stop()
        p.finish()
    except BaseException:
        if guard_fired(p, sampler):
            return None, sampler
        raise
    return (idle / 1024, after / 1024, elapsed, errors, dups), sampler


def row_failing_rooms(args):
    n = args.failing_n
    what = f'9 {n:,} failing "room.create": RSS {args.quiet:g} s after'
    port = ClosedPort()
    try:
        result, sampler = failing_rooms_once(args, port)
    finally:
        port.close()
    if result is None:
        return [Row(what, sampler.guard_text(), "-", "-", "<= 2x idle", False)]
    idle, after, elapsed, errors, dups = result
    ratio = after / idle
    return [Row(what, f"{after:.1f} MiB", f"idle {idle:.1f} MiB (libcurl in)", f"{ratio:.2f}x", "<= 2x idle",
                ratio <= 2 and errors == n and dups == 0,
                f"peak {sampler.threads} threads, {sampler.rss_kb / 1024:.1f} MiB; all failed in {elapsed:.1f} s "
                f"({errors:,} error answers of {n:,}, {dups} duplicates)", runs=((after,), (idle,)), unit="MiB")]


# ---- row 10: requests per conversation, by Talk version ---------------------------------------

DEVSERVER_USER = "alice"
DEVSERVER_APP_PASSWORD = "demo-app-password"  # the development server's demo account


class DevServer:
    """halvern-devserver as Talk of one major version on a free port; its
    request log (one line per request, in order of arrival) is read from its
    standard output."""

    def __init__(self, path, talk, timeout):
        self.timeout = timeout
        self.folder = tempfile.mkdtemp(prefix="hnt-perf-dev-")
        url_file = os.path.join(self.folder, "url")
        self.proc = spawn([path, "--talk-version", str(talk), "--url-file", url_file])
        self.reader = LineReader(self.proc.stdout.fileno())
        deadline = time.monotonic() + timeout
        while not os.path.exists(url_file):
            if self.proc.poll() is not None:
                raise BenchError(f"halvern-devserver ended with status {self.proc.returncode}")
            if time.monotonic() > deadline:
                raise BenchError("halvern-devserver did not start")
            time.sleep(0.01)
        with open(url_file) as f:
            self.url = f.read().strip()
        self.marks = 0

    def get(self, path):
        import urllib.request
        with urllib.request.urlopen(self.url + path, timeout=self.timeout) as r:
            return r.read()

    def requests_until_mark(self):
        """Asks for the conversation list as a mark and gives the request
        lines logged before it since the last mark, and the list."""
        self.marks += 1
        rooms = json.loads(self.get("/devserver/rooms"))
        lines = []
        deadline = time.monotonic() + self.timeout
        while True:
            line = self.reader.readline(deadline).decode(errors="replace").split()
            # "HH:MM:SS METHOD PATH [(as USER)]"; the banner and the switch
            # lines look otherwise.
            if len(line) >= 3 and re.fullmatch(r"\d\d:\d\d:\d\d", line[0]) and line[1].isupper():
                if line[1:3] == ["GET", "/devserver/rooms"]:
                    return lines, rooms
                lines.append(f"{line[1]} {line[2]}")

    def close(self):
        try:
            self.proc.send_signal(signal.SIGTERM)
            wait4(self.proc, self.timeout)
        except (BenchError, OSError):
            pass
        self.proc.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def requests_per_room_once(args, talk):
    server = DevServer(args.devserver, talk, args.timeout)
    p = Plugin(args.plugin, args.timeout)
    try:
        p.call("initialize", {}, id_="init")
        status = p.call("login.password", {"server": server.url, "user": DEVSERVER_USER,
                                           "password": DEVSERVER_APP_PASSWORD})
        if not status.get("connected"):
            raise BenchError(f"login.password: {status}")
        server.requests_until_mark()
        lobby = int(time.time()) + 3600
        result = p.call("room.create", {"name": "Bench room", "password": "secret-bench-pass",
                                        "description": "Benchmark conversation", "lobbyUntil": lobby})
        requests, rooms = server.requests_until_mark()
        p.finish()
    except BaseException:
        p.kill()
        raise
    finally:
        server.close()
    made = [r for r in rooms if r.get("token") == result.get("token")]
    complete = (not result.get("warnings") and len(made) == 1 and made[0]["password"] == "secret-bench-pass"
                and made[0]["description"] == "Benchmark conversation" and made[0]["lobbyState"] == 1
                and made[0]["lobbyTimer"] == lobby)
    return requests, complete


def row_requests_per_room(args):
    if not os.access(args.devserver, os.X_OK):
        raise BenchError(f"no halvern-devserver at {args.devserver} (--devserver)")
    want = {22: 1, 21: 3, 20: 4}
    counts, notes, complete = {}, [], True
    for talk in want:
        requests, ok = requests_per_room_once(args, talk)
        counts[talk] = len(requests)
        complete = complete and ok
        notes.append(f"Talk {talk}: " + ", ".join(r.replace(ROOM_PATH, "room") for r in requests))
    figures = " / ".join(str(counts[t]) for t in want)
    return [Row("10 requests per conversation with every setting, Talk 22 / 21 / 20", figures,
                "a request per setting: 4", "-", " / ".join(str(n) for n in want.values()) + ", all settings made",
                counts == want and complete, "; ".join(notes) + ("" if complete else "; SETTINGS MISSING"))]


# ---- output --------------------------------------------------------------------


class Row:
    def __init__(self, measure, plugin, beside, ratio, goal, met, note="", runs=(), unit=""):
        self.measure, self.plugin, self.beside, self.ratio = measure, plugin, beside, ratio
        self.goal, self.met, self.note, self.runs, self.unit = goal, met, note, runs, unit


def fmt_runs(values, unit):
    if unit == "s":
        return " ".join(f"{v * 1000:.1f}" for v in values) + " ms"
    if unit == "req/s":
        return " ".join(f"{v / 1000:.1f}" for v in values) + " k/s"
    return " ".join(f"{v:.1f}" for v in values) + f" {unit}"


def print_table(rows, verbose):
    header = ("measure", "plug-in", "beside", "ratio", "goal", "met")
    table = [header] + [(r.measure, r.plugin, r.beside, r.ratio, r.goal, "yes" if r.met else "NO") for r in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]

    def line(cells):
        return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()

    print(line(header))
    print("  ".join("-" * w for w in widths))
    for cells in table[1:]:
        print(line(cells))
    notes = [r for r in rows if r.note]
    if notes:
        print()
        for r in notes:
            print(f"{r.measure.split()[0]}: {r.note}")
    if verbose:
        print()
        print("single runs (plug-in | beside):")
        for r in rows:
            print(f"  {r.measure}: " + " | ".join(fmt_runs(v, r.unit) for v in r.runs))


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, timeout=10, text=True)
        return (out.stdout or out.stderr).strip().splitlines()[0]
    except (OSError, subprocess.TimeoutExpired, IndexError):
        return "?"


def main():
    ap = argparse.ArgumentParser(description="Performance figures of the plug-in beside plain tools.")
    ap.add_argument("--plugin", default="build-bench/src/main/halvern-nextcloud-talk", help="plug-in binary")
    ap.add_argument("--only", default="1,2,3,4,5,6,7,8,9,10", help="rows to measure, e.g. 1,3 (default: all)")
    ap.add_argument("--devserver", help="halvern-devserver for row 10 (default: from the plug-in's build folder)")
    ap.add_argument("--status-n", type=int, default=100_000, help='"status" requests per run of row 1')
    ap.add_argument("--status-runs", type=int, default=5, help="runs of row 1")
    ap.add_argument("--reader-nap-us", type=int, default=300,
                    help="row 1: pause of the reader after a short read, microseconds (0: wake per read)")
    ap.add_argument("--start-runs", type=int, default=30, help="runs of row 2")
    ap.add_argument("--idle-runs", type=int, default=5, help="runs of row 3")
    ap.add_argument("--saved-account", action="store_true",
                    help="rows 2 and 3 start with a saved account instead of an empty data folder")
    ap.add_argument("--big-runs", type=int, default=3, help="runs of row 4")
    ap.add_argument("--rooms", type=int, default=1000, help='"room.create" requests per run of row 5')
    ap.add_argument("--room-runs", type=int, default=3, help="runs of row 5")
    ap.add_argument("--hold-ms", type=int, default=100, help="how long the server of row 5 holds each request")
    ap.add_argument("--backlog-n", type=int, default=200_000, help='"status" requests of row 6')
    ap.add_argument("--backlog-pause", type=float, default=5, help="row 6: seconds the host reads nothing")
    ap.add_argument("--backlog-runs", type=int, default=3, help="runs of row 6")
    ap.add_argument("--pause-burst-n", type=int, default=6000, help='row 7: "status" requests of the paused burst')
    ap.add_argument("--burst-pause", type=float, default=3, help="row 7: seconds the host pauses before it reads")
    ap.add_argument("--burst-n", type=int, default=100_000, help='row 7: "status" requests of the plain burst')
    ap.add_argument("--burst-runs", type=int, default=3, help="runs of each burst of row 7")
    ap.add_argument("--quiet", type=float, default=5, help="rows 7 to 9: seconds of quiet before the measure")
    ap.add_argument("--wake-window", type=float, default=20, help="row 8: seconds in which wake-ups are counted")
    ap.add_argument("--wake-runs", type=int, default=1, help="runs of row 8")
    ap.add_argument("--failing-n", type=int, default=300_000, help='"room.create" requests of row 9')
    ap.add_argument("--thread-guard", type=int, default=8192,
                    help="rows 6, 7 and 9: kill the plug-in when it has more threads than this")
    ap.add_argument("--timeout", type=float, default=120, help="limit of every wait, seconds")
    ap.add_argument("--verbose", "-v", action="store_true", help="also print every single run")
    ap.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve:
        serve_main()
        return 0
    try:
        only = {int(x) for x in args.only.split(",") if x.strip()}
    except ValueError:
        ap.error("--only takes row numbers such as 1,3")
    if not only <= set(range(1, 11)):
        ap.error("rows are 1 to 10")
    args.plugin = os.path.abspath(args.plugin)
    if args.devserver is None:
        build = os.path.dirname(os.path.dirname(os.path.dirname(args.plugin)))
        args.devserver = os.path.join(build, "tools", "devserver", "halvern-devserver")
    args.devserver = os.path.abspath(args.devserver)
    if not os.access(args.plugin, os.X_OK):
        ap.error(f"no plug-in binary at {args.plugin}")
    for tool in ("jq", "cat"):
        if shutil.which(tool) is None:
            ap.error(f"{tool} is not installed")
    raise_fd_limit()  # 1,000 connections at once in row 5; children inherit it

    atexit.register(kill_children)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    print(f"plug-in:  {args.plugin}")
    print(f"date:     {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
    print(f"machine:  {os.cpu_count()} CPUs, load average {' '.join('%.2f' % x for x in os.getloadavg())}")
    print(f"tools:    {tool_version(['jq', '--version'])}, {tool_version(['cat', '--version'])}, "
          f"Python {sys.version.split()[0]}")
    print(f"row 1:    {args.status_n:,} requests per run, reader pause {args.reader_nap_us} us after a short read")
    print(f"medians:  row 1 of {args.status_runs}, row 2 of {args.start_runs}, row 3 of {args.idle_runs}, "
          f"row 4 of {args.big_runs}, row 5 of {args.room_runs}, row 6 of {args.backlog_runs}, "
          f"row 7 of {args.burst_runs}, row 8 of {args.wake_runs} runs; rows 9 and 10 once")
    print(flush=True)

    rows = []
    results = {}
    failed = False
    steps = [(1, lambda: row_status(args)), (2, lambda: row_start(args)), (3, lambda: row_idle(args, results)),
             (4, lambda: row_big(args, results)), (5, lambda: row_rooms(args)), (6, lambda: row_backlog(args)),
             (7, lambda: row_bursts(args)), (8, lambda: row_wakeups(args)), (9, lambda: row_failing_rooms(args)),
             (10, lambda: row_requests_per_room(args))]
    for number, step in steps:
        if number not in only:
            continue
        print(f"measuring row {number} ...", file=sys.stderr, flush=True)
        try:
            rows += step()
        except (BenchError, OSError, ValueError) as e:
            failed = True
            rows.append(Row(f"{number} (failed)", str(e), "-", "-", "-", False))
            kill_children()
    print_table(rows, args.verbose)
    print()
    print(f"load average after: {' '.join('%.2f' % x for x in os.getloadavg())}")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        kill_children()
