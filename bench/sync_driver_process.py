"""A quorvan_sync_driver process with folders of its own, driven line by line, and what the
load tools read of a process in /proc."""

import fcntl
import os
import subprocess
import threading
import time


# The ports of runs on this machine, one lock file each, the same ones the C++ tests' leases take.
PORT_LOCKS = "/tmp/quorvan-test-ports"
_held_ports = {}
_held_lock = threading.Lock()
# One lease of the process is taken at a time, so that a port shared by two is locked before the
# second goes on; giving one up never waits for it.
_taking = threading.Lock()


def ephemeral_port_span():
    """The span the kernel takes the local ports of outgoing connections from."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first, last = (int(v) for v in f.read().split())
        return first, last
    except (OSError, ValueError):
        return 32768, 60999


class PortLease:
    """Holds the loopback ports first..last for the drivers of one run while it lives: the same
    run of another checkout on the machine waits for it, and no driver of this run finds its
    ports taken or answers another run's. The ports lie outside the kernel's ephemeral span, where
    any outgoing connection of the machine could hold one through its TIME_WAIT. Leases of one
    process share their ports; a lock not had within `patience` seconds is gone without."""

    def __init__(self, first, last, patience=240):
        span = ephemeral_port_span()
        if first > last or first < 1024 or last > 65535 or (first <= span[1] and last >= span[0]):
            raise ValueError(f"ports {first}-{last} are not outside the ephemeral span {span[0]}-{span[1]}")
        os.makedirs(PORT_LOCKS, exist_ok=True)
        self.ports = list(range(first, last + 1))
        end = time.monotonic() + patience
        with _taking:
            for port in self.ports:
                with _held_lock:
                    held = _held_ports.setdefault(port, [0, None])
                    held[0] += 1
                    if held[0] > 1:
                        continue
                    held[1] = open(os.path.join(PORT_LOCKS, str(port)), "a+")
                while True:
                    try:
                        fcntl.flock(held[1], fcntl.LOCK_EX | fcntl.LOCK_NB)
                        break
                    except BlockingIOError:
                        if time.monotonic() > end:
                            break
                        time.sleep(0.02)

    def release(self):
        with _held_lock:
            for port in self.ports:
                held = _held_ports[port]
                held[0] -= 1
                if held[0] == 0:
                    held[1].close()
                    del _held_ports[port]
        self.ports = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.release()


class Driver:
    def __init__(self, program, device_id, root, ports, wrapper=()):
        env = dict(os.environ)
        for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(root, device_id, var)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[var] = path
        env.setdefault("QT_QPA_PLATFORM", "offscreen")
        self.id = device_id
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            [*wrapper, program, device_id, str(ports[0]), str(ports[1])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.port = 0

    def ask(self, line, expect):
        with self.lock:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
            while True:
                answer = self.process.stdout.readline()
                if not answer:
                    raise RuntimeError(f"{self.id}: driver ended on {line!r}")
                answer = answer.strip()
                if answer.startswith(expect) or answer.startswith("error"):
                    return answer

    def start(self):
        assert self.ask("start", "started") == "started"
        self.port = int(self.ask("enable", "port").split()[1])

    def quit(self):
        try:
            self.ask("quit", "bye")
        except Exception:
            pass
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()

    def cpu_seconds(self):
        return cpu_seconds(self.process.pid)

    def rss_mb(self):
        return rss_mb(self.process.pid)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0
