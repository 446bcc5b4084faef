#!/usr/bin/env python3
"""The soak run's driver (see bench/soak/run, which starts it inside a private mount namespace).

Serves 100 files of 1-64 MiB from 127.0.0.1 (some throttled, some answering 404, some dropping the
connection mid-body, one changing its bytes between requests), runs the headless program on them
with its real engine and database, lists downloads at 50 requests a second, keeps five WebSocket
clients on the event feed (one never reads), fills the temporary folder's small tmpfs for a while,
kills the program with SIGKILL once and starts it again. Then it checks every download against the
served bytes and every healthy client's view against the database, prints the figures and exits 1
when a must-be-zero figure is not zero (2 when the run itself could not be made).

Nothing here leaves loopback: the file server, the program and every client are on 127.0.0.1.
"""

import argparse
import base64
import hashlib
import http.server
import json
import multiprocessing
import os
import random
import re
import signal
import socket
import socketserver
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

MIB = 1 << 20
BLOCK = MIB
FINAL = {"completed", "error", "cancelled"}


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, flush=True)


# ---------------------------------------------------------------------------------------------
# The served files: each one a seeded 1 MiB block repeated, every block stamped with its number,
# so that a block written at the wrong offset changes the hash.


class ServedFile:
    def __init__(self, number, size, kind):
        self.number = number
        self.size = size
        self.kind = kind  # "plain", "throttled", "missing", "dropping" or "changing"
        self.drops_left = 2 if kind == "dropping" else 0
        self.lock = threading.Lock()
        self.versions = {}  # version -> (size, sha256 hex)
        self.bases = {}  # version -> the seeded 1 MiB block

    def version_now(self, started):
        # The changing file gets a new version (and a new length) every 20 seconds.
        if self.kind != "changing":
            return 0
        return int((time.monotonic() - started) // 20)

    def size_of(self, version):
        return self.size + version * 4096

    def block(self, version, index):
        base = self.bases.get(version)
        if base is None:
            base = random.Random(self.number * 1_000_003 + version).randbytes(BLOCK)
            if len(self.bases) > 4:
                self.bases.clear()
            self.bases[version] = base
        return struct.pack(">Q", index) + base[8:]

    def read(self, version, start, end):
        """Bytes [start, end) of one version."""
        out = bytearray()
        pos = start
        while pos < end:
            index = pos // BLOCK
            offset = pos - index * BLOCK
            take = min(end - pos, BLOCK - offset)
            out += memoryview(self.block(version, index))[offset:offset + take]
            pos += take
        return bytes(out)

    def digest(self, version):
        with self.lock:
            if version not in self.versions:
                h = hashlib.sha256()
                size = self.size_of(version)
                for index in range((size + BLOCK - 1) // BLOCK):
                    block = self.block(version, index)
                    h.update(block[: min(BLOCK, size - index * BLOCK)])
                self.versions[version] = (size, h.hexdigest())
            return self.versions[version]


def make_files(count, rng):
    kinds = ["plain"] * count
    picks = list(range(count))
    rng.shuffle(picks)
    for i in picks[0:10]:
        kinds[i] = "throttled"
    for i in picks[10:15]:
        kinds[i] = "missing"
    for i in picks[15:25]:
        kinds[i] = "dropping"
    kinds[picks[25]] = "changing"
    files = []
    for n in range(count):
        size = rng.randint(1, 64) * MIB - rng.randint(0, 4095)
        if kinds[n] == "throttled":
            size = min(size, 12 * MIB)
        files.append(ServedFile(n, size, kinds[n]))
    return files


class FileServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def handler_for(files, started, stats):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_HEAD(self):
            self.serve(head=True)

        def do_GET(self):
            self.serve(head=False)

        def serve(self, head):
            with stats["requests"].get_lock():
                stats["requests"].value += 1
            m = re.fullmatch(r"/files/(\d+)/soak-(\d+)\.bin", self.path)
            if not m or int(m.group(1)) >= len(files):
                self.send_error(404)
                return
            f = files[int(m.group(1))]
            if f.kind == "missing":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            version = f.version_now(started)
            size = f.size_of(version)
            start, end = 0, size
            status = 200
            rng = self.headers.get("Range")
            if rng:
                r = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
                if not r or int(r.group(1)) >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{size}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                start = int(r.group(1))
                end = min(size, int(r.group(2)) + 1) if r.group(2) else size
                status = 206
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", f'"{f.number}-{version}"')
            self.send_header("Content-Length", str(end - start))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
            self.end_headers()
            if head:
                return
            drop = False
            with f.lock:
                if f.drops_left > 0 and end - start > 2 * BLOCK:
                    f.drops_left -= 1
                    drop = True
            stop_at = start + (end - start) // 2 if drop else end
            pos = start
            try:
                while pos < stop_at:
                    chunk_end = min(stop_at, pos + 256 * 1024)
                    self.wfile.write(f.read(version, pos, chunk_end))
                    pos = chunk_end
                    if f.kind == "throttled":
                        time.sleep(0.08)  # about 3 MiB/s
            except (BrokenPipeError, ConnectionResetError):
                return
            if drop:
                with stats["drops"].get_lock():
                    stats["drops"].value += 1
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    return Handler


# ---------------------------------------------------------------------------------------------
# The program


class Program:
    def __init__(self, binary, folder, port, log_path):
        self.binary = binary
        self.folder = folder
        self.port = port
        self.log_path = log_path
        self.proc = None
        self.peak_rss_kib = 0
        self.starts = 0

    def start(self):
        out = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            [self.binary, "--dir", self.folder, "--port", str(self.port)],
            stdout=subprocess.PIPE, stderr=out, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("http://"):
            raise RuntimeError(f"the program did not start: {line!r}")
        self.starts += 1
        # Keep reading its standard output so it never blocks on a full pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def sample_rss(self):
        if not self.alive():
            return
        try:
            with open(f"/proc/{self.proc.pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        self.peak_rss_kib = max(self.peak_rss_kib, int(line.split()[1]))
        except OSError:
            pass

    def kill9(self):
        self.sample_rss()
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if not self.alive():
            return
        self.sample_rss()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def api(port, method, path, body=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    req.add_header("Host", f"127.0.0.1:{port}")
    if data is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=timeout) as reply:
        return reply.status, reply.read()


# ---------------------------------------------------------------------------------------------
# WebSocket clients of /api/events


class WsClient:
    def __init__(self, name, port, reads, stop):
        self.name = name
        self.port = port
        self.reads = reads
        self.stop = stop
        self.told = {}  # download id -> last status it was told
        self.events = 0
        self.connects = 0
        self.sock = None

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall((f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                      f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                      f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError(head.split(b"\r\n")[0].decode(errors="replace"))
        self.connects += 1
        return sock

    def recv_exact(self, sock, n):
        out = b""
        while len(out) < n:
            chunk = sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("closed")
            out += chunk
        return out

    def send_frame(self, sock, opcode, payload):
        mask = os.urandom(4)
        head = bytes([0x80 | opcode])
        n = len(payload)
        head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
        sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def note(self, text):
        try:
            event = json.loads(text)
        except ValueError:
            return
        self.events += 1
        kind = event.get("type")
        did = event.get("download_id") or 0
        if not did:
            return
        data = event.get("data") or {}
        if kind == "progress" and isinstance(data, dict) and data.get("status"):
            self.told[did] = data["status"]
        elif kind in ("completed", "error", "cancelled", "paused"):
            self.told[did] = kind
        elif kind in ("resolving", "resumed", "queued"):
            self.told[did] = kind

    def run(self):
        while not self.stop.is_set():
            try:
                self.sock = sock = self.connect()
                if not self.reads:
                    # Connected and never reading: the hub must cope without it.
                    while not self.stop.is_set():
                        time.sleep(0.5)
                    return
                sock.settimeout(1)
                while not self.stop.is_set():
                    try:
                        b0, b1 = self.recv_exact(sock, 2)
                    except socket.timeout:
                        continue
                    sock.settimeout(10)
                    n = b1 & 0x7F
                    if n == 126:
                        n = struct.unpack(">H", self.recv_exact(sock, 2))[0]
                    elif n == 127:
                        n = struct.unpack(">Q", self.recv_exact(sock, 8))[0]
                    payload = self.recv_exact(sock, n) if n else b""
                    sock.settimeout(1)
                    opcode = b0 & 0x0F
                    if opcode == 0x1:
                        self.note(payload.decode(errors="replace"))
                    elif opcode == 0x9:
                        self.send_frame(sock, 0xA, payload)
                    elif opcode == 0x8:
                        raise ConnectionError("closed by the server")
            except (OSError, ConnectionError):
                time.sleep(0.3)


# ---------------------------------------------------------------------------------------------
# Each client runs in a process of its own, so that the file server's work never slows a reader
# down into losing events.


def ws_process(name, port, reads, stop, out_path):
    client = WsClient(name, port, reads, stop)
    client.run()
    with open(out_path, "w") as out:
        json.dump({"told": client.told, "events": client.events, "connects": client.connects}, out)


def list_process(port, rate, stop, out_path):
    counts = {"ok": 0, "failed": 0, "reasons": {}}
    lock = threading.Lock()
    # Enough workers that the rate holds while one listing of the sanitizer build takes a while.
    workers = 16

    def worker():
        period = workers / rate
        next_at = time.monotonic()
        while not stop.is_set():
            try:
                status, _ = api(port, "GET", "/api/downloads", timeout=5)
                key, reason = ("ok", None) if status == 200 else ("failed", f"status {status}")
            except (OSError, urllib.error.URLError) as e:
                key, reason = "failed", type(getattr(e, "reason", e)).__name__
            with lock:
                counts[key] += 1
                if reason:
                    counts["reasons"][reason] = counts["reasons"].get(reason, 0) + 1
            next_at += period
            time.sleep(max(0, next_at - time.monotonic()))
            next_at = max(next_at, time.monotonic() - 1)

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(out_path, "w") as out:
        json.dump(counts, out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--program", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tmpfs", required=True, help="the tmpfs mounted on <dir>/temp")
    parser.add_argument("--files", type=int, default=100)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()

    rng = random.Random(args.seed)
    total_s = args.minutes * 60
    log(f"soak: {args.minutes} min, seed {args.seed}, folder {args.dir}")
    files = make_files(args.files, rng)
    started = time.monotonic()
    deadline = started + total_s

    stats = {"requests": multiprocessing.Value("q", 0), "drops": multiprocessing.Value("q", 0)}
    server = FileServer(("127.0.0.1", 0), handler_for(files, started, stats))
    server_proc = multiprocessing.Process(target=server.serve_forever, daemon=True)
    server_proc.start()
    file_port = server.server_address[1]

    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    program = Program(args.program, args.dir, port, os.path.join(args.dir, "program.stderr"))
    program.start()
    log(f"program on 127.0.0.1:{port}, files on 127.0.0.1:{file_port}")

    stop = multiprocessing.Event()
    results = os.path.join(args.dir, "results")
    os.makedirs(results, exist_ok=True)
    clients = []
    for i in range(5):
        name = f"ws{i}"
        proc = multiprocessing.Process(
            target=ws_process, args=(name, port, i != 4, stop, os.path.join(results, name)))
        proc.start()
        clients.append((name, proc))
    time.sleep(1)

    ids = {}  # download id -> file
    pending = list(files)

    def add(count):
        for _ in range(min(count, len(pending))):
            f = pending[0]
            url = f"http://127.0.0.1:{file_port}/files/{f.number}/soak-{f.number}.bin"
            status, body = api(port, "POST", "/api/downloads", {"url": url})
            if status not in (200, 201):
                raise RuntimeError(f"add {url}: {status} {body[:200]!r}")
            ids[json.loads(body)["ID"]] = pending.pop(0)

    # A first wave now, the rest in small waves until 60 % of the run, so that the full folder and
    # the kill meet downloads at every stage.
    add(40)
    log(f"{len(ids)} downloads added")
    waves_until = started + total_s * 0.6
    wave_every = (waves_until - time.monotonic()) / max(1, (len(pending) + 4) // 5)
    next_wave = time.monotonic() + wave_every

    lister = multiprocessing.Process(
        target=list_process, args=(port, 50, stop, os.path.join(results, "lister")))
    lister.start()

    fill_at = started + total_s * 0.20
    free_at = started + total_s * 0.30
    kill_at = started + total_s * rng.uniform(0.40, 0.60)
    filler = os.path.join(args.tmpfs, ".soak-filler")
    filled = killed = freed = False
    db_path = os.path.join(args.dir, "data", "quorlin.db")

    def states():
        con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30)
        try:
            return {row[0]: row[1:] for row in con.execute(
                "SELECT id, status, COALESCE(dest_path, ''), COALESCE(error_message, '') "
                "FROM downloads")}
        finally:
            con.close()

    while time.monotonic() < deadline:
        now = time.monotonic()
        program.sample_rss()
        if pending and now >= next_wave and program.alive():
            try:
                add(5)
            except (OSError, urllib.error.URLError) as e:
                log(f"adding a wave failed, tried again later: {e}")
            next_wave += wave_every
            if not pending:
                log(f"all {len(ids)} downloads added")
        if not filled and now >= fill_at:
            filled = True
            with open(filler, "wb") as out:
                try:
                    while True:
                        out.write(b"\0" * MIB)
                except OSError:
                    pass
            log("temporary folder full")
        if filled and not freed and now >= free_at:
            freed = True
            os.unlink(filler)
            log("temporary folder freed")
        if not killed and now >= kill_at:
            killed = True
            program.kill9()
            log("program killed with SIGKILL")
            program.start()
            log("program started again")
        time.sleep(1)

    # The load stays on for the whole run; downloads still moving at its end get two more minutes
    # (still under load) before any is counted as stuck.
    grace_until = time.monotonic() + 120
    while time.monotonic() < grace_until:
        if all(states().get(i, ("",))[0] in FINAL for i in ids):
            break
        program.sample_rss()
        time.sleep(1)
    log("run over")

    # Quiet period: the last events reach the clients before they are compared.
    time.sleep(5)
    stop.set()
    for _, proc in clients:
        proc.join(timeout=30)
    lister.join(timeout=30)
    rows = states()
    program.stop()
    server_proc.terminate()
    server_proc.join()

    completed_ok = error_with_text = stuck = wrong_bytes = error_without_text = 0
    for did, f in ids.items():
        status, dest, error = rows.get(did, ("missing", "", ""))
        if status == "completed":
            ok = False
            if dest and os.path.isfile(dest):
                h = hashlib.sha256()
                with open(dest, "rb") as data:
                    for chunk in iter(lambda: data.read(4 * MIB), b""):
                        h.update(chunk)
                got = h.hexdigest()
                versions = [f.digest(v)[1] for v in range(0, int(total_s // 20) + 2)] \
                    if f.kind == "changing" else [f.digest(0)[1]]
                ok = got in versions
            if ok:
                completed_ok += 1
            else:
                wrong_bytes += 1
                log(f"download {did} (file {f.number}, {f.kind}) completed with wrong bytes: {dest}")
        elif status in ("error", "cancelled"):
            if error.strip():
                error_with_text += 1
            else:
                error_without_text += 1
                log(f"download {did} (file {f.number}, {f.kind}) ended in {status} without a text")
        else:
            stuck += 1
            log(f"download {did} (file {f.number}, {f.kind}) stuck in {status!r}")

    db_errors = 0
    log_file = os.path.join(args.dir, "data", "logs", "moxel-downloader.log")
    for path in (log_file, program.log_path):
        if os.path.exists(path):
            with open(path, errors="replace") as text:
                for line in text:
                    if re.search(r"sqlite|database is locked|SQLITE_|db: ", line, re.I):
                        db_errors += 1
                        if db_errors <= 5:
                            log("database error in the log:", line.strip()[:200])

    disagreements = 0
    for name, _ in clients[:4]:
        with open(os.path.join(results, name)) as got:
            c = json.load(got)
        told = {int(did): state for did, state in c["told"].items()}
        differ = [(did, state, rows.get(did, ("missing",))[0]) for did, state in told.items()
                  if did in ids and state != rows.get(did, ("missing",))[0]]
        disagreements += len(differ)
        log(f"{name}: {c['events']} events, {c['connects']} connections, told about "
            f"{len(told)} downloads, {len(differ)} disagree with the database"
            + (f" (first: {differ[:3]})" if differ else ""))
    with open(os.path.join(results, "lister")) as got:
        listing = json.load(got)

    print()
    print(f"downloads:                       {len(ids)}")
    print(f"completed byte-exact:            {completed_ok}")
    print(f"ended in error with a text:      {error_with_text}")
    print(f"ended in error without a text:   {error_without_text}  (must be 0)")
    print(f"stuck in a non-final state:      {stuck}  (must be 0)")
    print(f"completed with wrong bytes:      {wrong_bytes}  (must be 0)")
    print(f"database errors in the log:      {db_errors}  (must be 0)")
    print(f"WebSocket disagreements:         {disagreements}  (must be 0)")
    elapsed = time.monotonic() - started
    print(f"list requests ok / failed:       {listing['ok']} / {listing['failed']}"
          + (f"  {listing['reasons']}" if listing["reasons"] else "")
          + f"  ({(listing['ok'] + listing['failed']) / elapsed:.1f} per second)")
    print(f"file requests / dropped bodies:  {stats['requests'].value} / {stats['drops'].value}")
    st = os.statvfs(args.tmpfs)
    used = (st.f_blocks - st.f_bfree) * st.f_frsize
    left = sorted(os.listdir(args.tmpfs))
    print(f"temporary folder at the end:     {used / MIB:.0f} MiB used, {len(left)} entries"
          + (f" (first: {left[:6]})" if left else ""))
    print(f"program starts:                  {program.starts}")
    print(f"peak RSS:                        {program.peak_rss_kib / 1024:.0f} MiB")
    print(f"elapsed:                         {elapsed:.0f} s")
    bad = stuck + wrong_bytes + db_errors + disagreements + error_without_text
    return 1 if bad else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # the run itself could not be made
        log(f"soak: {type(e).__name__}: {e}")
        sys.exit(2)
