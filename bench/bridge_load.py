#!/usr/bin/env python3
"""The bridge under load (driven by bench/bridge_load.sh): the running agent's
UI server, first idle (the anchor), then with STREAMS event-stream clients (one
of them never reading), the page's own stream and calls, a bulk event stream
that fills the slow reader's socket, and RATE App.GetAppVersion calls a second,
for SECONDS. Samples the agent's threads and resident memory from /proc and
prints the figures and their ratios to the idle process.

  bridge_load.py INFO_FILE PID SECONDS STREAMS RATE BULK_KB
"""
import http.client
import json
import socket
import sys
import threading
import time
import urllib.parse

info_file, pid = sys.argv[1], int(sys.argv[2])
seconds, n_streams, rate, bulk_kb = (float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
                                     int(sys.argv[6]))
info = json.load(open(info_file))
url = urllib.parse.urlsplit(info["url"])
host, port, token = url.hostname, url.port, info["token"]
BEARER = {"Authorization": "Bearer " + token}
CALL = json.dumps({"object": "App", "method": "GetAppVersion", "args": []})
now = time.monotonic


def proc_status():
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, rss


class Sampler(threading.Thread):
    """Peak threads and RSS of the agent, every 50 ms."""

    def __init__(self):
        super().__init__(daemon=True)
        self.peak_threads = self.peak_rss = 0
        self.running = True

    def run(self):
        while self.running:
            t, r = proc_status()
            self.peak_threads, self.peak_rss = max(self.peak_threads, t), max(self.peak_rss, r)
            time.sleep(0.05)


def connect():
    c = http.client.HTTPConnection(host, port, timeout=60)
    c.connect()
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c


def page_cookie():
    c = connect()
    c.request("GET", "/?token=" + token)
    r = c.getresponse()
    r.read()
    assert r.status == 302, r.status
    return r.getheader("Set-Cookie").split(";")[0]


COOKIE = page_cookie()
PAGE = {"Cookie": COOKIE, "X-Orlank-Bridge": "1"}


class Caller:
    """A kept-alive connection that reconnects when the server closes it."""

    def __init__(self, headers):
        self.headers = dict(headers, **{"Content-Type": "application/json"})
        self.conn = None

    def post(self, path, body):
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = connect()
                self.conn.request("POST", path, body, self.headers)
                r = self.conn.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return r.status, data
            except (ConnectionError, http.client.HTTPException, OSError):
                if self.conn:
                    self.conn.close()
                self.conn = None
                if attempt:
                    return -1, b""
        return -1, b""


def percentiles(xs):
    if not xs:
        return {"p50": float("nan"), "p99": float("nan"), "max": float("nan")}
    xs = sorted(xs)
    pick = lambda q: xs[min(len(xs) - 1, int(q * len(xs)))]
    return {"p50": pick(0.50), "p99": pick(0.99), "max": xs[-1]}


class EventStream(threading.Thread):
    """One client of GET /bridge/events. Records the delay of "bench:tick"
    events (their argument is the emitter's send time). A refused client
    retries after Retry-After, as a page's EventSource would."""

    def __init__(self, headers, retry=True):
        super().__init__(daemon=True)
        self.headers, self.retry = headers, retry
        self.status = None  # the first answer
        self.refusals = 0
        self.delays = []
        self.connected = threading.Event()
        self.running = True
        self.sock = None

    def close(self):
        self.running = False
        if self.sock:
            self.sock.shutdown(socket.SHUT_RDWR)

    def run(self):
        while self.running:
            s = self.sock = socket.create_connection((host, port))
            hdrs = "".join(f"{k}: {v}\r\n" for k, v in self.headers.items())
            s.sendall(f"GET /bridge/events HTTP/1.1\r\nHost: {host}:{port}\r\n{hdrs}\r\n".encode())
            f = s.makefile("rb")
            status = int(f.readline().split()[1])
            if self.status is None:
                self.status = status
            if status != 200:
                self.refusals += 1
                retry_after = 1
                for line in iter(f.readline, b"\r\n"):
                    if line.lower().startswith(b"retry-after:"):
                        retry_after = int(line.split(b":")[1])
                s.close()
                if not self.retry:
                    return
                time.sleep(retry_after)
                continue
            self.connected.set()
            try:
                for line in f:
                    if not self.running:
                        break
                    if line.startswith(b"data: ") and b"bench:tick" in line:
                        sent = json.loads(line[6:])["args"][0]
                        self.delays.append(now() - sent)
            except OSError:
                pass
            s.close()
            return


def emit(caller, name, *args):
    status, _ = caller.post("/bridge/emit", json.dumps({"name": name, "args": list(args)}))
    return status


def ticks(duration, every=0.1, bulk=None):
    """Emits "bench:tick" every `every` s (and a bulk event beside each)."""
    c = Caller(BEARER)
    end = now() + duration
    big = "x" * (bulk_kb << 10) if bulk else None
    while now() < end:
        emit(c, "bench:tick", now())
        if big:
            emit(c, "bench:bulk", big)
        time.sleep(every)


def paced_calls(duration, rate, workers, headers, out):
    """`rate` calls a second spread over `workers` kept-alive connections."""

    def worker(i):
        c = Caller(headers)
        period = workers / rate
        t = now() + i * period / workers
        end = now() + duration
        while t < end and now() < end:
            d = t - now()
            if d > 0:
                time.sleep(d)
            t0 = now()
            status, _ = c.post("/bridge/call", CALL)
            out.append((status, now() - t0))
            t += period

    ts = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(workers)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def report_calls(label, results, duration):
    lat = [l * 1000 for s, l in results if s == 200]
    codes = {}
    for s, _ in results:
        codes[s] = codes.get(s, 0) + 1
    p = percentiles(lat)
    print(f"  {label}: {len(results)} calls ({len(results) / duration:.0f}/s), answers {codes}, "
          f"latency ms p50 {p['p50']:.2f} p99 {p['p99']:.2f} max {p['max']:.2f}")
    return p


# --- Idle: the anchor --------------------------------------------------------
sampler = Sampler()
idle_threads, idle_rss = proc_status()
idle_calls = []
paced_calls(2.0, 200, 1, BEARER, idle_calls)
page = EventStream({"Cookie": COOKIE})
page.start()
assert page.connected.wait(30), "the page's stream did not open"
ticks(2.0)
time.sleep(0.2)
idle_delay = percentiles([d * 1000 for d in page.delays])
print(f"idle agent: {idle_threads} threads, {idle_rss} KiB resident")
idle_p = report_calls("idle calls", idle_calls, 2.0)
print(f"  idle page event delay ms p50 {idle_delay['p50']:.2f} p99 {idle_delay['p99']:.2f}")
page.close()

# --- Loaded --------------------------------------------------------------------
sampler.start()
# The slow reader: asks for the stream and never reads a byte.
slow = socket.socket()
slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
slow.connect((host, port))
slow.sendall(f"GET /bridge/events HTTP/1.1\r\nHost: {host}:{port}\r\n"
             f"Authorization: Bearer {token}\r\n\r\n".encode())
streams = [EventStream(BEARER) for _ in range(n_streams - 1)]
for s in streams:
    s.start()
deadline = now() + 30
while now() < deadline and any(s.status is None for s in streams):
    time.sleep(0.05)
# The page's stream comes last, when the other clients hold every stream.
page = EventStream({"Cookie": COOKIE}, retry=False)
page.start()
page_ok = page.connected.wait(30)

calls, page_calls = [], []
tick = threading.Thread(target=ticks, args=(seconds, 0.1, True), daemon=True)
tick.start()
pager = threading.Thread(target=paced_calls, args=(seconds, 2, 1, PAGE, page_calls), daemon=True)
pager.start()
t0 = now()
paced_calls(seconds, rate, 8, BEARER, calls)
elapsed = now() - t0
tick.join()
pager.join()
time.sleep(0.5)
sampler.running = False
sampler.join()

# Did the server let go of the slow reader? Read what it was sent; EOF means
# the server closed it.
slow.settimeout(10)
slow_closed = False
try:
    while True:
        b = slow.recv(1 << 20)
        if not b:
            slow_closed = True
            break
except OSError:
    pass

admitted = sum(1 for s in streams if s.status == 200) + 1
refused_first = sum(1 for s in streams if s.status == 503)
retries = sum(s.refusals for s in streams)
others = [d * 1000 for s in streams for d in s.delays]
page_delay = percentiles([d * 1000 for d in page.delays])
other_delay = percentiles(others)
end_threads, end_rss = proc_status()

print(f"loaded for {elapsed:.0f} s: {n_streams} event-stream clients (one never reading), "
      f"{rate} calls/s, bulk events {bulk_kb} KiB x 10/s")
print(f"  event streams: {admitted} admitted, {refused_first} refused at first "
      f"({retries} refusals counting their retries each Retry-After)")
print(f"  the page's stream: {'open' if page_ok else 'REFUSED'} (status {page.status}), "
      f"event delay ms p50 {page_delay['p50']:.2f} p99 {page_delay['p99']:.2f} max {page_delay['max']:.2f}")
print(f"  other readers' event delay ms p50 {other_delay['p50']:.2f} p99 {other_delay['p99']:.2f}")
print(f"  the slow reader's connection ended by the server (its socket full for the write "
      f"timeout): {'yes' if slow_closed else 'no'}")
load_p = report_calls("calls", calls, elapsed)
report_calls("page calls", page_calls, elapsed)
print(f"  agent peak: {sampler.peak_threads} threads, {sampler.peak_rss} KiB resident "
      f"(at the end: {end_threads} threads, {end_rss} KiB)")
print("ratios to the idle process")
print(f"  peak threads / idle          {sampler.peak_threads / idle_threads:8.2f}")
print(f"  peak RSS / idle              {sampler.peak_rss / idle_rss:8.2f}")
print(f"  call p50 / idle p50          {load_p['p50'] / idle_p['p50']:8.2f}")
print(f"  call p99 / idle p99          {load_p['p99'] / idle_p['p99']:8.2f}")
print(f"  page event p50 / idle p50    {page_delay['p50'] / idle_delay['p50']:8.2f}")
print(f"  page event p99 / idle p99    {page_delay['p99'] / idle_delay['p99']:8.2f}")
ok = page_ok and all(s == 200 for s, _ in page_calls) and page.delays
sys.exit(0 if ok else 1)
