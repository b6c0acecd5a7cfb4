#!/usr/bin/env python3
"""Something in a paired peer's place that never finishes its answer, against real sync instances
on loopback, with the figures it costs.

Starts three quorvan_sync_driver processes A, B and C (each with its own folders), pairs them and
lets B go; an impostor then answers at B's address and port. It reads each request's head and
never finishes its answer:

  headers    1 KB header lines without end, as fast as the client takes them
  continues  "100 Continue" heads without end
  trickle    a body of one byte every 2 s
  flood      a chunked body without end, as fast as loopback carries it

A edits an item again and again; each edit is timed until C holds it (C's vault dump equals A's).
Then A is left with the impostor for --soak seconds (its health checks, retries and safety nets
keep asking B) and one more edit is timed. Prints the edits' times, A's cores and memory, the
requests the impostor took and the load.

Targets: every edit reaches C within 1 s; A's cores stay flat (under 0.1) and its memory within
64 MB of its start.

  bench/sync_impostor_load.py --driver build/tests/quorvan_sync_driver --mode headers
"""

import argparse
import shutil
import socket
import tempfile
import threading
import time
import uuid

from sync_driver_process import Driver, PortLease

FIRST_PORT, LAST_PORT = 27730, 27749


class Impostor:
    """Answers at 127.0.0.1:port, never finishing; counts requests and bytes sent."""

    def __init__(self, mode, port):
        self.mode = mode
        self.requests = 0
        self.sent = 0
        self.stop = False
        self.lock = threading.Lock()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(64)
        self.server.settimeout(0.2)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stop:
            try:
                client, _ = self.server.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.answer, args=(client,), daemon=True).start()
        self.server.close()

    def send(self, client, data):
        client.sendall(data)
        with self.lock:
            self.sent += len(data)

    def answer(self, client):
        try:
            client.settimeout(5)
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(65536)
                if not data:
                    return
                head += data
            with self.lock:
                self.requests += 1
            client.settimeout(None)
            if self.mode == "headers":
                self.send(client, b"HTTP/1.1 200 OK\r\n")
                block = (b"X-Pad: " + b"p" * 1016 + b"\r\n") * 64
                while not self.stop:
                    self.send(client, block)
            elif self.mode == "continues":
                block = b"HTTP/1.1 100 Continue\r\n\r\n" * 256
                while not self.stop:
                    self.send(client, block)
            elif self.mode == "trickle":
                self.send(client, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  b"Content-Length: 1000000\r\n\r\n")
                while not self.stop:
                    self.send(client, b"{")
                    time.sleep(2)
            else:
                self.send(client, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  b"Transfer-Encoding: chunked\r\n\r\n")
                chunk = b"100000\r\n" + b"A" * 0x100000 + b"\r\n"
                while not self.stop:
                    self.send(client, chunk)
        except OSError:
            pass
        finally:
            client.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--mode", choices=("headers", "continues", "trickle", "flood"), required=True)
    parser.add_argument("--edits", type=int, default=3)
    parser.add_argument("--soak", type=float, default=40)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="sync-impostor-")
    run = uuid.uuid4().hex[:8]
    ports = PortLease(FIRST_PORT, LAST_PORT)
    a, b, c = (Driver(args.driver, f"{name}-{run}", root, (FIRST_PORT, LAST_PORT)) for name in ("a", "b", "c"))
    impostor = None
    try:
        for d in (a, b, c):
            d.start()

        def pair(x, y):
            code = x.ask(f"initiate 127.0.0.1 {y.port} {y.id}", "code").split()[1]
            assert y.ask("confirm " + code, "paired") == "paired " + x.id

        pair(a, b)
        pair(a, c)
        pair(b, c)

        def timed_edit(item, label):
            if item is None:
                item = a.ask(f"create {label}", "item").split()[1]
            else:
                a.ask(f"update {item} {label}", "ok")
            start = time.time()
            target = a.ask("dump", "dump")
            while time.time() - start < 60:
                if c.ask("dump", "dump") == target:
                    return item, time.time() - start
                time.sleep(0.02)
            return item, None

        item, _ = timed_edit(None, "first")
        for d in (a, b, c):
            d.ask("syncall", "ok")
        item, baseline = timed_edit(item, "with-b")
        print(f"with B: an edit reached C in {baseline:.3f} s")

        b.quit()
        impostor = Impostor(args.mode, b.port)
        cpu0, rss0, t0 = a.cpu_seconds(), a.rss_mb(), time.time()
        peak = rss0
        for i in range(args.edits):
            item, took = timed_edit(item, f"edit-{i}")
            peak = max(peak, a.rss_mb())
            print(f"impostor {args.mode}: edit {i} reached C in " + (f"{took:.3f} s" if took else "no time (60 s)"))
            time.sleep(2)
        end = time.time() + args.soak
        while time.time() < end:
            time.sleep(0.5)
            peak = max(peak, a.rss_mb())
        item, took = timed_edit(item, "after-soak")
        print(f"impostor {args.mode}: after {args.soak:.0f} s an edit reached C in " +
              (f"{took:.3f} s" if took else "no time (60 s)"))
        elapsed = time.time() - t0
        print(f"A over {elapsed:.0f} s: {(a.cpu_seconds() - cpu0) / elapsed:.3f} cores, memory {rss0:.1f} MB at "
              f"the start, peak {peak:.1f} MB, {a.rss_mb():.1f} MB at the end")
        print(f"impostor took {impostor.requests} requests and sent {impostor.sent / 1048576:.1f} MB")
        print("load:", open("/proc/loadavg").read().strip())
    finally:
        if impostor:
            impostor.stop = True
        for d in (a, c):
            d.quit()
        ports.release()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
