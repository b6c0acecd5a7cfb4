#!/usr/bin/env python3
"""By hand, not part of the suite: quits sync drivers again and again while their syncs are cut.

Each round starts two drivers (tests/sync_driver) on 127.0.0.1, pairs them, gives one a few
dozen items and starts syncs, then ends them in one of several ways while the syncs run: a quit
of one side under the other's sync, a kill of the peer followed by a quit, a quit at once after
a sync began, the end of standard input (the driver quits without a dispose). Every driver that
ended is checked: its exit status and what a sanitizer or glibc printed on its standard error.

Usage: scripts/sync_quit_stress.py --driver build-asan/tests/quorvan_sync_driver
           [--rounds 100] [--minutes 20] [--jobs 3] [--first-port 22100] [--seed 1]
Run a sanitized build's driver with scripts/sanitizer_env.sh sourced (ASAN_OPTIONS and so on).
For a ThreadSanitizer build set TSAN_OPTIONS="halt_on_error=0:exitcode=0": its reports are
counted by the places of their two accesses at the end, those inside Qt apart (Qt is not built
with it, so what its own locks order looks like a race there).
Exit status 0 when no driver ended badly. Logs of the bad rounds stay in --keep (default /tmp).
"""

import argparse
import os
import random
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from sync_driver_process import PortLease  # noqa: E402

FINDINGS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "runtime error:",
    "malloc_consolidate",
    "double free",
    "free(): ",
    "corrupted",
    "Segmentation fault",
    "Aborted",
    "terminate called",
)

# What a driver logs when a sync of its own or a request it served was cut off.
CUT_MARKERS = ("Connection reset", "connection closed", "closed before", "Connection refused",
               "cancelled", "failed")

class Driver:
    def __init__(self, program, device_id, root, first_port, last_port):
        self.id = device_id
        env = dict(os.environ)
        for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(root, device_id, var)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[var] = path
        env["QT_QPA_PLATFORM"] = "offscreen"
        env.setdefault("QT_LOGGING_RULES", "quorvan.*.info=true")
        self.stderr_path = os.path.join(root, device_id + ".stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(
            [program, device_id, str(first_port), str(last_port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        os.set_blocking(self.process.stdout.fileno(), False)
        self.buffer = b""
        self.lines = []
        self.port = 0
        self.ended_by = None
        self.tsan_noise = []
        self.tsan_ours = []

    def send(self, line):
        try:
            self.process.stdin.write(line.encode() + b"\n")
            self.process.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def _pump(self, timeout):
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        if selector.select(timeout):
            try:
                chunk = self.process.stdout.read()
            except (BlockingIOError, ValueError):
                chunk = None
            if chunk:
                self.buffer += chunk
                while b"\n" in self.buffer:
                    line, self.buffer = self.buffer.split(b"\n", 1)
                    self.lines.append(line.decode(errors="replace").strip())
            elif chunk == b"":
                selector.close()
                return False
        selector.close()
        return True

    def expect(self, prefix, timeout=60.0):
        """The first answer starting with prefix (or "error"), or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for i, line in enumerate(self.lines):
                if line.startswith(prefix) or line.startswith("error"):
                    del self.lines[: i + 1]
                    return line
            if not self._pump(min(0.1, max(0.0, deadline - time.monotonic()))):
                if not any(l.startswith(prefix) for l in self.lines):
                    return None
        return None

    def ask(self, command, prefix, timeout=60.0):
        self.send(command)
        return self.expect(prefix, timeout)

    def quit(self):
        self.ended_by = self.ended_by or "quit"
        self.send("quit")

    def close_input(self):
        self.ended_by = self.ended_by or "end of input"
        try:
            self.process.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    def kill(self):
        self.ended_by = "killed"
        self.process.send_signal(signal.SIGKILL)

    def wait(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.ended_by = (self.ended_by or "") + " (hung, killed)"
            self.process.kill()
            self.process.wait()
            return "hung"

    def finding(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            text = f.read().decode(errors="replace")
        for marker in FINDINGS:
            if marker in text:
                return marker
        self.tsan_ours, self.tsan_noise = thread_reports(text)
        return None


def thread_reports(text):
    """ThreadSanitizer's reports, each as the top frames of its two accesses, split by whether
    both accesses are in our code. Qt is not instrumented: a hand-over through its own locks (a
    future's result, a queued call) is invisible, so a race with either access inside Qt is noise,
    and one of ours needs reading to tell a real race from a hand-over Qt made safe."""
    ours, noise = [], []
    for block in text.split("WARNING: ThreadSanitizer:")[1:]:
        block = block.split("SUMMARY: ThreadSanitizer")[0]
        tops = [l.strip() for l in block.splitlines() if l.strip().startswith("#0 ")][:2]
        where = " / ".join(t.split(" (")[0][3:][:160] for t in tops) or "?"
        if len(tops) == 2 and all("/src/" in t or "/tests/" in t for t in tops):
            ours.append(where)
        else:
            noise.append(where)
    return ours, noise


# The top frames of the reports of either kind, with how often each came.
NOISE_TOPS = {}
OUR_TOPS = {}


# Each way of ending a round: steps on a driver by its role ("first" and "second" in a random
# order, "either" one of the two), and waits of up to so many milliseconds.
SCENARIOS = {
    "quit server under sync": [("syncnow", "b"), ("wait", 400), ("quit", "a"), ("wait", 200),
                               ("syncnow", "b"), ("wait", 300), ("quit", "b")],
    "kill peer then quit": [("syncnow", "a"), ("syncnow", "b"), ("wait", 400), ("kill", "b"),
                            ("wait", 300), ("quit", "a")],
    "quit at once": [("syncnow", "first"), ("quit", "first"), ("wait", 300), ("quit", "second")],
    "end of input": [("syncnow", "a"), ("syncnow", "b"), ("wait", 400), ("close_input", "either"),
                     ("wait", 300), ("close_input", "a"), ("close_input", "b")],
    "both quit under sync": [("syncnow", "a"), ("syncnow", "b"), ("wait", 400), ("quit", "a"),
                             ("quit", "b")],
}


def one_round(program, index, rng, first_port, keep, keep_all, counts, lock):
    root = tempfile.mkdtemp(prefix="quorvan-quit-%d-" % index)
    run = "%08x" % rng.getrandbits(32)
    last_port = first_port + 9
    a = Driver(program, "quit-a-" + run, root, first_port, last_port)
    b = Driver(program, "quit-b-" + run, root, first_port, last_port)
    drivers = (a, b)
    scenario = rng.choice(sorted(SCENARIOS))
    notes = []
    try:
        for d in drivers:
            if d.ask("start", "started") != "started":
                raise RuntimeError("start failed on " + d.id)
        # Making the key pairs takes seconds: both at once.
        for d in drivers:
            d.send("enable")
        for d in drivers:
            port = d.expect("port")
            if not port or not port.startswith("port "):
                raise RuntimeError("enable failed on %s: %s" % (d.id, port))
            d.port = int(port[5:])
        code = a.ask("initiate 127.0.0.1 %d %s" % (b.port, b.id), "code")
        if not code or not code.startswith("code "):
            raise RuntimeError("initiate failed: %s" % code)
        paired = b.ask("confirm " + code[5:], "paired")
        if not paired or not paired.startswith("paired"):
            raise RuntimeError("confirm failed: %s" % paired)
        items = rng.randint(10, 60)
        for i in range(items):
            a.send("create item %d of round %d %s" % (i, index, "x" * rng.randint(0, 2000)))
        for i in range(items):
            if not a.expect("item", 60):
                raise RuntimeError("create failed")
        notes.append("%d items" % items)
        first, second = rng.sample(drivers, 2)
        roles = {"a": a, "b": b, "first": first, "second": second, "either": rng.choice(drivers)}
        for action, arg in SCENARIOS[scenario]:
            if action == "wait":
                time.sleep(rng.uniform(0, arg) / 1000.0)
            elif action == "syncnow":
                roles[arg].send("syncnow")
            else:
                getattr(roles[arg], action)()
    except RuntimeError as e:
        notes.append("setup: %s" % e)
        for d in drivers:
            d.quit()
    bad = []
    for d in drivers:
        status = d.wait(120)
        finding = d.finding()
        d.stderr.close()
        with lock:
            for tops, kind in ((d.tsan_noise, NOISE_TOPS), (d.tsan_ours, OUR_TOPS)):
                for top in tops:
                    kind[top] = kind.get(top, 0) + 1
            key = d.ended_by or "quit"
            counts.setdefault(key, 0)
            counts[key] += 1
        ok_status = status == 0 or (d.ended_by == "killed" and status == -signal.SIGKILL)
        if finding or not ok_status:
            bad.append("%s ended by %s: status %s, %s" % (d.id, d.ended_by, status, finding))
    cut = False
    for d in drivers:
        with open(d.stderr_path, "rb") as f:
            text = f.read().decode(errors="replace")
        cut = cut or any(m in text for m in CUT_MARKERS)
    if cut:
        with lock:
            counts["rounds with a sync cut"] = counts.get("rounds with a sync cut", 0) + 1
    if bad or keep_all:
        kept = os.path.join(keep, os.path.basename(root))
        shutil.copytree(root, kept, ignore=shutil.ignore_patterns("XDG_*"))
    if bad:
        print("round %d (%s, %s): %s; logs in %s" % (index, scenario, ", ".join(notes), "; ".join(bad), kept),
              flush=True)
    shutil.rmtree(root, ignore_errors=True)
    return scenario, bad, notes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--first-port", type=int, default=22100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", default="/tmp")
    parser.add_argument("--keep-all", action="store_true", help="keep the logs of every round")
    args = parser.parse_args()
    end = time.monotonic() + args.minutes * 60
    counts = {}
    scenarios = {}
    failures = []
    lock = threading.Lock()
    next_round = [0]

    def worker(slot):
        rng = random.Random(args.seed * 1000 + slot)
        port = args.first_port + slot * 10
        with PortLease(port, port + 9):
            rounds(slot, rng, port)

    def rounds(slot, rng, port):
        while time.monotonic() < end:
            with lock:
                if next_round[0] >= args.rounds:
                    return
                index = next_round[0]
                next_round[0] += 1
            scenario, bad, notes = one_round(args.driver, index, rng, port, args.keep, args.keep_all,
                                              counts, lock)
            with lock:
                scenarios[scenario] = scenarios.get(scenario, 0) + 1
                done = sum(v for k, v in scenarios.items() if k != "setup failed")
                if done % 25 == 0:
                    print("%d rounds, %d with a finding" % (done, len(failures) + bool(bad)), flush=True)
                if bad:
                    failures.append((index, scenario, bad))
                if any(n.startswith("setup") for n in notes):
                    scenarios["setup failed"] = scenarios.get("setup failed", 0) + 1

    threads = [threading.Thread(target=worker, args=(slot,)) for slot in range(args.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("rounds: %d; scenarios: %s" % (next_round[0], scenarios))
    print("drivers ended: %s" % counts)
    if NOISE_TOPS or OUR_TOPS:
        print("ThreadSanitizer reports with an access inside Qt: %d (%d places)"
              % (sum(NOISE_TOPS.values()), len(NOISE_TOPS)))
        print("ThreadSanitizer reports with both accesses in our code: %d, by place:" % sum(OUR_TOPS.values()))
        for top, n in sorted(OUR_TOPS.items(), key=lambda kv: -kv[1]):
            print("  %5d x %s" % (n, top))
    print("rounds with a finding: %d" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
