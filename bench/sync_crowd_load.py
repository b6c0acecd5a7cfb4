#!/usr/bin/env python3
"""Crowds and forgeries against real sync instances on loopback, with the figures they cost.

Starts quorvan_sync_driver processes (each with its own folders) and plays strangers from
further 127.0.0.x addresses (Linux routes all of 127/8 to loopback, so a client socket may be
bound to any of them):

  pairing  --strangers N   strangers ask the device to pair every second from N addresses; a
                           real device then asks for a code. Prints how long it waited.
  forgery  --addresses N   a real device is paired and synced; N addresses then send forged
                           16 MiB pushes naming it. Prints the server's cores and memory, and
                           the real device's edits meanwhile.
  fresh    --senders N     a real device is paired and synced; N senders in a process of their
                           own then post forged 16 MiB pushes naming it, one after another,
                           each from an address never used before, for --seconds. Prints the
                           server's peak memory and cores, and the real device's edits against
                           their control before.
  trickle                  bodies of 16 and 8 MiB trickle from the real device's own address
                           under its name (its proof); the real device edits meanwhile.
  wide                     16 MiB bodies of one object with 10^6 members, named for the paired
                           real device, to every authenticated route from fresh addresses, while
                           /sync/health is asked every 20 ms (its answer waits for the event loop)
                           and the real device edits. Prints each route's answer, the longest
                           health answer and the edits.

Targets: the code shows within 60 s with 8 and 40 strangers; 420 forgeries in 60 s from two
addresses cost below 0.3 cores, the process is back within 20 MB of its start a minute later,
and a peer's edit takes under 500 ms meanwhile; from 420 never-used addresses (--addresses 420)
below 0.5 cores, at most 150 MB above the start and back within 20 MB of it a minute later.
--retry sends each forgery turned away by its head again until it is read. With 40 and 100
fresh senders: peak RSS under 150 MB, and the edits' median within twice their control.

Measured (fresh, one machine under a load of 40 to 60 from other work, so edit times are noisy;
each run takes its control just before its attack):
  first   40 senders, 60 s: peak 221 MB (36 at start), 0.38 cores, edits 283 ms against 190 (1.5x)
          100 senders, 30 s: peak 214 MB, 0.35 cores, edits 355 ms against 163 (2.2x)
  then    40 senders, 60 s: peak 157 MB, 0.30 cores, edits 526 ms against 224 (2.3x, load 83)
          100 senders, 30 s: peak 159 MB, 0.30 cores, edits 439 ms against 317 (1.4x)
          (connections read 64 KiB at a time until their head's verdict, one stranger's large
          body is read at a time)
  now     40 senders, 60 s: peak 66 and 69 MB (35 at start), 0.27 cores, edits 197 ms against
          151 (1.3x) and 174 against 196 (0.9x)
          100 senders, 60 s: peak 79 and 69 MB, 0.26 and 0.27 cores, edits 210 ms against 135
          (1.6x) and 179 against 130 (1.4x)
  Where a checked forgery's memory went (heaptrack, malloc_info): the JSON parser read a
  ciphertext it could not cut out (a space after a colon) at four times its length; a read took
  all a loopback socket held (its queue grows to tens of megabytes) and the parser's transaction
  kept every byte of the body it had taken; the ciphertext was copied out of the body on a pool
  thread, whose heap then kept the 16 MiB. Now the ciphertext is cut out whatever the spacing and
  shares the body's buffer, a body is read 256 KiB at a time and let go of as it is parsed, and
  the room of an answered stranger's body lasts as long as the parser keeps it. What is left is
  the parser's own: about twice the body while its end is read. A fixed mmap threshold
  (MALLOC_MMAP_THRESHOLD_=262144, or mallopt at start) took at most some 10 MB off the peak
  before the copy went and left the pool threads' heaps as they were: no allocator setting is made.
  --server-wrapper runs the server's driver under a command, e.g. "heaptrack -o /tmp/server"
  (its figures are then those of the wrapper's process).

  bench/sync_crowd_load.py --driver build/tests/quorvan_sync_driver pairing --strangers 40
"""

import argparse
import http.client
import json
import multiprocessing
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import uuid

from sync_driver_process import Driver, PortLease, cpu_seconds, rss_mb

FIRST_PORT, LAST_PORT = 27710, 27729
BODY_BYTES = 16 * 1024 * 1024


def thread_cpu_seconds(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load():
    return open("/proc/loadavg").read().split()[:3]


def post(address, port, path, body, headers, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(address, 0))
    try:
        conn.request("POST", path, body=body, headers=dict(headers, **{"Content-Type": "application/json"}))
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


def pairing(args, asked, real):
    """Strangers crowd the asked device; then the real device asks for a code."""
    stop = threading.Event()
    counts = {"sent": 0, "200": 0, "409": 0, "429": 0, "other": 0}
    lock = threading.Lock()
    try:
        def stranger(i):
            address = f"127.0.0.{10 + i}"
            body = json.dumps({"deviceId": f"stranger-{i}", "deviceName": f"Stranger {i}",
                               "syncPublicKey": "PEM", "targetDeviceId": asked.id, "env": "prod"})
            while not stop.is_set():
                began = time.monotonic()
                try:
                    status, _ = post(address, asked.port, "/pair/initiate", body, {})
                    key = str(status) if str(status) in counts else "other"
                except OSError:
                    key = "other"
                with lock:
                    counts["sent"] += 1
                    counts[key] += 1
                stop.wait(max(0.0, args.interval - (time.monotonic() - began)))

        threads = [threading.Thread(target=stranger, args=(i,), daemon=True) for i in range(args.strangers)]
        for t in threads:
            t.start()
        time.sleep(args.head_start)
        began = time.monotonic()
        answer = real.ask(f"initiate 127.0.0.1 {asked.port} {asked.id}", "code")
        waited = time.monotonic() - began
        stop.set()
        for t in threads:
            t.join(15)
        print(f"pairing: {args.strangers} stranger addresses every {args.interval:g} s "
              f"(head start {args.head_start:g} s): real device answered {answer.split()[0]!r} "
              f"after {waited:.1f} s; strangers sent {counts['sent']} "
              f"(200: {counts['200']}, 409: {counts['409']}, 429: {counts['429']}, other: {counts['other']}); "
              f"load {' '.join(load())}")
        return 0 if answer.startswith("code") and waited <= 60 else 1
    finally:
        stop.set()


def forged_body(sender, recipient, n):
    head = json.dumps({"senderDeviceId": sender, "recipientDeviceId": recipient,
                       "encryptedSessionKey": "AAAA", "nonce": "AAAA"})[:-1] + ', "ciphertext": "'
    tail = '", ' + json.dumps({"mac": "AAAA", "timestamp": int(time.time() * 1000),
                               "requestId": f"forged-{n}", "alg": "rsa-pss-sha256",
                               "keyVersion": 0, "signature": "AAAA"})[1:]
    filler = BODY_BYTES - len(head) - len(tail)
    return (head + "A" * filler + tail).encode()


def send_forgery(address, port, sender, recipient, body):
    """One forged push: the whole body is sent unless the server refuses it first."""
    s = socket.create_connection(("127.0.0.1", port), timeout=15, source_address=(address, 0))
    try:
        s.sendall((f"POST /sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   f"X-Device-Id: {sender}\r\nX-Target-Device-Id: {recipient}\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode())
        s.sendall(body)
        answer = s.recv(64)
        return answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/1.1 ") else "closed"
    except OSError:
        return "refused"
    finally:
        s.close()


def paired_with_item(server, peer, name):
    """Pairs the peer with the server and syncs one item of the peer's; its id."""
    code = peer.ask(f"initiate 127.0.0.1 {server.port} {server.id}", "code")
    assert code.startswith("code"), code
    assert server.ask("confirm " + code.split()[1], "paired").startswith("paired")
    item = peer.ask(f"create {name}", "item").split()[1]
    peer.ask("syncall", "ok")
    return item


def timed_edit(peer, item, i):
    """One edit of the peer's item, synced: its milliseconds."""
    began = time.monotonic()
    peer.ask(f"update {item} probe {i}", "ok")
    peer.ask("syncall", "ok")
    return (time.monotonic() - began) * 1000


def forgery(args, server, peer):
    """The peer pairs with the server and edits while forgeries naming it arrive."""
    item = paired_with_item(server, peer, "crowd probe")

    def edit(i):
        return timed_edit(peer, item, i)

    quiet = [edit(i) for i in range(5)]
    time.sleep(5)
    pid = server.process.pid
    rss_start = rss_mb(pid)
    bodies = [forged_body(peer.id, server.id, n) for n in range(4)]
    outcomes = {}
    lock = threading.Lock()
    stop = threading.Event()
    per_address = args.count / args.addresses  # --count 0: the same edits without forgeries
    cpu_before = cpu_seconds(pid)
    began = time.monotonic()
    rss_peak = rss_start

    def attacker(a):
        # Past 235 addresses the next /24 of 127/8; never 127.0.0.1, the peer's own.
        address = f"127.0.{(20 + a) // 255}.{(20 + a) % 255 or 255}"
        for n in range(int(per_address)):
            # The forgeries of all addresses in turn, evenly over the run.
            due = began + (a + n * args.addresses) * args.seconds / max(1, args.count)
            if stop.wait(max(0.0, due - time.monotonic())):
                return
            while True:
                outcome = send_forgery(address, server.port, peer.id, server.id, bodies[n % len(bodies)])
                with lock:
                    outcomes[outcome] = outcomes.get(outcome, 0) + 1
                # --retry: a forgery turned away by its head comes again until it is read.
                if not args.retry or outcome not in ("503", "refused", "closed") or \
                        time.monotonic() - began > args.seconds or stop.wait(0.2):
                    break

    threads = [threading.Thread(target=attacker, args=(a,), daemon=True) for a in range(args.addresses)]
    for t in threads:
        t.start()
    during = []
    i = 100
    while any(t.is_alive() for t in threads) or time.monotonic() - began < args.seconds:
        if args.edits:
            during.append(edit(i))
            i += 1
        rss_peak = max(rss_peak, rss_mb(pid))
        time.sleep(1)
    during = during or [0.0]
    if args.verbose:
        print("edits during (ms):", " ".join(f"{d:.0f}" for d in during))
    attack_seconds = time.monotonic() - began
    cores = (cpu_seconds(pid) - cpu_before) / attack_seconds
    rss_end_attack = rss_mb(pid)
    time.sleep(args.settle)
    rss_after = rss_mb(pid)
    during.sort()
    print(f"forgery: {args.count} forged 16 MiB pushes{' (each again until read)' if args.retry else ''} from {args.addresses} addresses over "
          f"{attack_seconds:.1f} s: outcomes {dict(sorted(outcomes.items()))}; server "
          f"{cores:.2f} cores, RSS {rss_start:.0f} MB at start, peak {rss_peak:.0f} MB, "
          f"{rss_end_attack:.0f} MB at the end, {rss_after:.0f} MB {args.settle:g} s later; peer edits "
          f"quiet median {sorted(quiet)[len(quiet) // 2]:.0f} ms, during median "
          f"{during[len(during) // 2]:.0f} ms, max {during[-1]:.0f} ms ({len(during)} edits); "
          f"load {' '.join(load())}")
    ok = cores < 0.3 and rss_after - rss_start <= 20 and during[-1] < 500
    return 0 if ok else 1


def fresh_address(n):
    """The n-th never-used sender address: from 127.10.0.1 on, clear of the peer's 127.0.0.1."""
    return f"127.{10 + n // (256 * 254)}.{(n // 254) % 256}.{1 + n % 254}"


def fresh_senders(port, sender, recipient, senders, seconds, counts):
    """The senders' own process: each posts forgeries back to back, each from a fresh address."""
    bodies = [forged_body(sender, recipient, n) for n in range(4)]
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def one(s):
        k = 0
        while time.monotonic() < end:
            outcome = send_forgery(fresh_address(s + k * senders), port, sender, recipient, bodies[k % 4])
            k += 1
            with lock:
                counts[outcome] = counts.get(outcome, 0) + 1

    threads = [threading.Thread(target=one, args=(s,), daemon=True) for s in range(senders)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def fresh(args, server, peer):
    """Forgeries from never-used addresses, many at once, while the peer edits."""
    item = paired_with_item(server, peer, "fresh probe")

    def edit(i):
        return timed_edit(peer, item, i)

    control = sorted(edit(i) for i in range(args.control))
    pid = server.process.pid
    rss_start = rss_mb(pid)
    counts = multiprocessing.Manager().dict()
    attack = multiprocessing.Process(target=fresh_senders,
                                     args=(server.port, peer.id, server.id, args.senders, args.seconds, counts))
    peak = [rss_start]
    sampling = threading.Event()

    def sample():
        while not sampling.wait(0.1):
            peak[0] = max(peak[0], rss_mb(pid))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    cpu_before = cpu_seconds(pid)
    began = time.monotonic()
    attack.start()
    during = []
    i = 100
    while attack.is_alive():
        during.append(edit(i))
        i += 1
        time.sleep(0.5)
    attack.join()
    seconds = time.monotonic() - began
    sampling.set()
    sampler.join()
    cores = (cpu_seconds(pid) - cpu_before) / seconds
    first = during[0] if during else 0.0
    during.sort()
    quiet = control[len(control) // 2]
    median = during[len(during) // 2] if during else 0.0
    if args.verbose:
        print("edits during (ms):", " ".join(f"{d:.0f}" for d in during))
    print(f"fresh: {args.senders} senders of forged 16 MiB pushes, each from a fresh address, for "
          f"{seconds:.1f} s: outcomes {dict(sorted(counts.items()))}; server {cores:.2f} cores, RSS "
          f"{rss_start:.0f} MB at start, peak {peak[0]:.0f} MB; peer edits control median {quiet:.0f} ms, "
          f"during median {median:.0f} ms ({median / max(quiet, 1e-9):.1f}x), first {first:.0f}"
          f" ms, max {during[-1] if during else 0:.0f} ms ({len(during)} edits); load {' '.join(load())}")
    ok = peak[0] < 150 and median <= 2 * quiet
    print("targets: peak RSS under 150 MB, edits within 2x control:", "met" if ok else "MISSED")
    return 0 if ok else 1


def trickle(args, server, peer):
    """Bodies trickled from the peer's own address under its name while the peer edits."""
    item = paired_with_item(server, peer, "trickle probe")
    stop = threading.Event()
    cut = []

    def trickler(length):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=120, source_address=("127.0.0.1", 0))
        try:
            s.sendall((f"POST /sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Device-Id: {peer.id}\r\n"
                       f"Content-Length: {length}\r\n\r\n{{").encode())
            while not stop.is_set():
                s.sendall(b" " * (110 * 1024))  # just over the 2 MiB per 20 s a proven body must bring
                stop.wait(1)
            s.settimeout(2)
            got = s.recv(64)
            if args.verbose:
                print(f"trickle of {length}: {got!r}")
            if got == b"":
                cut.append(length)
        except socket.timeout:
            pass
        except OSError:
            cut.append(length)
        finally:
            s.close()

    threads = [threading.Thread(target=trickler, args=(n,), daemon=True) for n in (16 << 20, 8 << 20)]
    for t in threads:
        t.start()
    time.sleep(1)
    failed, edits = 0, []
    began = time.monotonic()
    for i in range(args.edits_count):
        t0 = time.monotonic()
        answer = peer.ask(f"update {item} trickle {i}", "ok")
        peer.ask("syncall", "ok")
        edits.append((time.monotonic() - t0) * 1000)
        failed += 0 if answer == "ok" else 1
        time.sleep(1)
    stop.set()
    for t in threads:
        t.join(5)
    state = server.ask("dump", "dump") == peer.ask("dump", "dump")
    print(f"trickle: bodies of 16 and 8 MiB trickled from the peer's address under its name; "
          f"{len(cut)} cut by the server within {time.monotonic() - began:.0f} s; peer edits "
          f"median {sorted(edits)[len(edits) // 2]:.0f} ms, max {max(edits):.0f} ms; vaults equal: {state}; "
          f"load {' '.join(load())}")
    return 0 if state and len(cut) == 2 else 1


def wide_body(members):
    """One object of `members` members, padded with a last text member to 16 MiB."""
    head = "{" + ",".join(f'"{i}":0' for i in range(members)) + ',"pad":"'
    return (head + "A" * (BODY_BYTES - len(head) - 2) + '"}').encode()


def send_raw(address, port, path, sender, body):
    """One request with the whole body; its status and the seconds to the answer."""
    began = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(address, 0))
    try:
        s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   f"X-Device-Id: {sender}\r\nContent-Length: {len(body)}\r\n\r\n").encode())
        try:
            s.sendall(body)
        except OSError:
            pass
        answer = s.recv(64)
        status = answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/1.1 ") else "closed"
    except OSError:
        status = "refused"
    finally:
        s.close()
    return status, time.monotonic() - began


def wide(args, server, peer):
    """Wide bodies to every route while health probes time the event loop and the peer edits."""
    item = paired_with_item(server, peer, "wide probe")
    body = wide_body(args.members)
    routes = ["/sync/hello", "/sync/negotiate", "/sync/push", "/sync/pull", "/sync/devices", "/sync/ack",
              "/sync/reconcile-shares", "/sync/file-chunk", "/sync/rekey", "/sharing/bridges",
              "/sync/goodbye", "/pair/unpair"]
    stop = threading.Event()
    probes = []

    def prober():
        while not stop.is_set():
            began = time.monotonic()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                conn.request("GET", "/sync/health")
                conn.getresponse().read()
                conn.close()
                probes.append(time.monotonic() - began)
            except OSError:
                probes.append(float("inf"))
            stop.wait(0.02)

    pid = server.process.pid
    cpu_before = cpu_seconds(pid)
    # The main thread runs the event loop: its time over the run, less what the peer's edits and
    # the probes cost it, is what the bodies took of the loop.
    loop_before = thread_cpu_seconds(pid, pid)
    began = time.monotonic()
    probe = threading.Thread(target=prober, daemon=True)
    probe.start()
    answers = {}
    lock = threading.Lock()

    def sender(n, route):
        for r in range(args.rounds):
            status, seconds = send_raw(f"127.0.{1 + r}.{10 + n}", server.port, route, peer.id, body)
            with lock:
                answers.setdefault(route, []).append((status, seconds))

    def one_by_one():
        for r in range(args.rounds):
            for n, route in enumerate(routes):
                status, seconds = send_raw(f"127.0.{1 + r}.{10 + n}", server.port, route, peer.id, body)
                answers.setdefault(route, []).append((status, seconds))

    if args.one_by_one:
        threads = [threading.Thread(target=one_by_one, daemon=True)]
    else:
        threads = [threading.Thread(target=sender, args=(n, r), daemon=True) for n, r in enumerate(routes)]
    for t in threads:
        t.start()
    edits = []
    i = 0
    while any(t.is_alive() for t in threads):
        t0 = time.monotonic()
        peer.ask(f"update {item} wide {i}", "ok")
        peer.ask("syncall", "ok")
        edits.append((time.monotonic() - t0) * 1000)
        i += 1
        time.sleep(0.5)
    stop.set()
    probe.join(30)
    seconds = time.monotonic() - began
    cores = (cpu_seconds(pid) - cpu_before) / seconds
    loop_ms = (thread_cpu_seconds(pid, pid) - loop_before) * 1000
    for route in routes:
        got = answers.get(route, [])
        print(f"  {route}: " + ", ".join(f"{st} in {sec * 1000:.0f} ms" for st, sec in got))
    probes.sort()
    edits.sort()
    state = server.ask("dump", "dump") == peer.ask("dump", "dump")
    print(f"wide: {len(routes) * args.rounds} bodies of {len(body)} bytes with {args.members} members over "
          f"{seconds:.1f} s; server {cores:.2f} cores, event loop {loop_ms:.0f} ms in all "
          f"({loop_ms / (len(routes) * args.rounds):.1f} ms a body, with the edits and probes); health answers {len(probes)}, median "
          f"{probes[len(probes) // 2] * 1000:.0f} ms, max {probes[-1] * 1000:.0f} ms; peer edits median "
          f"{edits[len(edits) // 2]:.0f} ms, max {edits[-1]:.0f} ms ({len(edits)} edits); vaults equal: {state}; "
          f"load {' '.join(load())}")
    return 0 if probes[-1] <= 0.1 and edits[-1] < 1000 and state else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", default="build/tests/quorvan_sync_driver")
    parser.add_argument("--server-wrapper", default="",
                        help="a command the server's driver runs under, e.g. 'heaptrack -o /tmp/server'")
    sub = parser.add_subparsers(dest="scenario", required=True)
    p = sub.add_parser("pairing")
    p.add_argument("--strangers", type=int, default=8)
    p.add_argument("--interval", type=float, default=1.0)
    p.add_argument("--head-start", type=float, default=20.0)
    f = sub.add_parser("forgery")
    f.add_argument("--addresses", type=int, default=2)
    f.add_argument("--count", type=int, default=420)
    f.add_argument("--seconds", type=float, default=60.0)
    f.add_argument("--settle", type=float, default=60.0)
    f.add_argument("--no-edits", dest="edits", action="store_false")
    f.add_argument("--retry", action="store_true", help="a forgery turned away comes again until read")
    f.add_argument("--verbose", action="store_true")
    fr = sub.add_parser("fresh")
    fr.add_argument("--senders", type=int, default=40)
    fr.add_argument("--seconds", type=float, default=60.0)
    fr.add_argument("--control", type=int, default=10)
    fr.add_argument("--verbose", action="store_true")
    t = sub.add_parser("trickle")
    t.add_argument("--edits-count", type=int, default=10)
    t.add_argument("--verbose", action="store_true")
    w = sub.add_parser("wide")
    w.add_argument("--members", type=int, default=1_000_000)
    w.add_argument("--rounds", type=int, default=2)
    w.add_argument("--one-by-one", action="store_true", help="each body after the answer to the last")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="sync-crowd-")
    run = uuid.uuid4().hex[:6]
    program = os.path.abspath(args.driver)
    ports = PortLease(FIRST_PORT, LAST_PORT)
    wrappers = {"server": args.server_wrapper.split(), "peer": []}
    drivers = [Driver(program, f"{name}-{run}", root, (FIRST_PORT, LAST_PORT), wrappers[name])
               for name in ("server", "peer")]
    try:
        for d in drivers:
            d.start()
        scenario = {"pairing": pairing, "forgery": forgery, "fresh": fresh, "trickle": trickle, "wide": wide}[args.scenario]
        return scenario(args, *drivers)
    finally:
        for d in reversed(drivers):
            d.quit()
        ports.release()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
