"""A quorvan_sync_driver process with folders of its own, driven line by line, and what the
load tools read of a process in /proc."""

import os
import subprocess
import threading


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
