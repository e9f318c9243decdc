#!/usr/bin/env python3
"""The far end of the emulated office link (bench/link_bench.sh).

An HTTP/1.1 storage endpoint that takes PUTs on any path, answers 200 as soon
as a body has fully arrived and keeps nothing: what is measured is the
sender, not a checker. Every body it took is logged as one line

    first_ns last_ns bytes path

(CLOCK_MONOTONIC of this host: first_ns when the body's first byte was read,
last_ns when its last one was), flushed before the answer goes out, so the
log is complete once the sender has its answer.

  link_receiver.py --bind ADDR --port N --log FILE --ready FILE
                   [--rate-bps N] [--rtt-ms N]

--rate-bps paces the reads (a token bucket, 0: read as fast as bytes come),
for when the kernel cannot shape the link; a full receive buffer then holds
the sender back as a slow link would. --rtt-ms is the round trip the link
lacks: every answer (100 Continue included) waits that long before it goes
out, which costs the sender what a request's trip out and its answer's trip
back would. Writes the port it listens on to --ready when it takes requests.
"""
import argparse
import socket
import threading
import time


def now_ns():
    return time.monotonic_ns()


class Pacer:
    """Token bucket shared by every connection: the link is one pipe."""

    def __init__(self, rate_bps):
        self.rate = rate_bps / 8.0  # bytes per second
        self.lock = threading.Lock()
        self.next_free = time.monotonic()

    def take(self, n):
        if self.rate <= 0:
            return
        with self.lock:
            start = max(self.next_free, time.monotonic())
            self.next_free = start + n / self.rate
            wait = self.next_free - time.monotonic()
        if wait > 0:
            time.sleep(wait)


def serve(conn, args, pacer, log, log_lock):
    chunk = 64 << 10
    buf = b""
    rtt = args.rtt_ms / 1000.0
    with conn:
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(chunk)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, path = lines[0].split(" ")[:2]
            headers = {}
            for line in lines[1:]:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            length = int(headers.get("content-length", "0"))
            if "chunked" in headers.get("transfer-encoding", ""):
                conn.sendall(b"HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            if headers.get("expect", "").lower() == "100-continue":
                time.sleep(rtt)
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            first = last = None
            got = min(len(buf), length)
            if got:
                first = last = now_ns()
                pacer.take(got)
            buf = buf[got:]
            while got < length:
                data = conn.recv(min(chunk, length - got))
                if not data:
                    return
                t = now_ns()
                if first is None:
                    first = t
                last = t
                got += len(data)
                pacer.take(len(data))
            if method == "PUT":
                with log_lock:
                    log.write(f"{first or now_ns()} {last or now_ns()} {length} {path}\n")
                    log.flush()
            time.sleep(rtt)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--rate-bps", type=float, default=0)
    p.add_argument("--rtt-ms", type=float, default=0)
    args = p.parse_args()
    pacer = Pacer(args.rate_bps)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.bind, args.port))
    srv.listen(16)
    log = open(args.log, "a", encoding="ascii")
    log_lock = threading.Lock()
    with open(args.ready, "w", encoding="ascii") as f:
        f.write(f"{srv.getsockname()[1]}\n")
    while True:
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn, args, pacer, log, log_lock), daemon=True).start()


if __name__ == "__main__":
    main()
