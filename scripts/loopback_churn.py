#!/usr/bin/env python3
"""Loads the machine's loopback ports as the other suites of a machine do. Outgoing connections
are opened and closed at a steady rate: each takes a local port from the kernel's ephemeral span
(the kernel gives connections even ones first) and holds it through the TIME_WAIT after its close
(the caller closes first). Beside them a number of servers listen on ports the kernel chooses
(odd ones first), each replaced by another after a short life. Run it beside a test to see whether
the test's ports are ones the kernel hands out.

Usage: loopback_churn.py [--rate 300] [--listeners 2000] [--seconds 0 (until stopped)]
"""

import argparse
import collections
import signal
import socket
import sys
import time


def listening():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate", type=int, default=300, help="outgoing connections a second")
    parser.add_argument("--listeners", type=int, default=2000, help="servers on kernel-chosen ports at once")
    parser.add_argument("--seconds", type=float, default=0, help="0: until stopped")
    args = parser.parse_args()

    target = listening()
    servers = collections.deque(listening() for _ in range(args.listeners))
    stopping = False

    def stop(*_):
        nonlocal stopping
        stopping = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    start = time.monotonic()
    made = 0
    failed = 0
    while not stopping and (args.seconds <= 0 or time.monotonic() - start < args.seconds):
        due = start + made / args.rate
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            client.connect(target.getsockname())
            accepted, _ = target.accept()
            # The caller's side closes first, so the TIME_WAIT stays on its ephemeral port.
            client.close()
            accepted.close()
        except OSError:
            failed += 1
            client.close()
        made += 1
        # Each connection also replaces the oldest server by one on a new port.
        if servers:
            servers.popleft().close()
            servers.append(listening())
    print("loopback_churn: %d connections in %.0f s, %d failed" % (made, time.monotonic() - start, failed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
