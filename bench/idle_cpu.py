#!/usr/bin/env python3
"""Idle CPU of the ZAVService program with simulated, identified devices attached.

    idle_cpu.py BUILD_DIR [--devices N] [--seconds S] [--runs R]

BUILD_DIR is a build tree with bin/ZAVService and the identification test plug-in
(tests/identify_plugins/ZAVIdentifyTest.so). Everything runs in a private temporary folder: the
program and the plug-in are copied to an application folder (the plug-in in its ZAVServices
folder), the settings, data and runtime folders are private, and the keys are the tests' keys.

N device simulators (tests/devsim/devsim.py) answer as aircraft that the plug-in serves; their
terminals are listed as extra serial ports. Once the service's log shows every device handed to
the plug-in and a few quiet seconds have passed, the service's CPU time (utime + stime of
/proc/PID/stat, and the finer run time in every thread's schedstat) and its context switches
are read over S seconds, R times. One line
of JSON per run on stdout; progress on stderr. Everything started is stopped at the end.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
APP = "ZAV/ZAV Velmar 2/Voltra"
sys.path.insert(0, os.path.join(SOURCE, "tests", "log"))
import read_zavlog  # noqa: E402


def say(text):
    sys.stderr.write("idle_cpu: %s\n" % text)
    sys.stderr.flush()


class Simulator:
    """One simulated aircraft on a pseudo-terminal; its output is drained so it never blocks."""

    def __init__(self):
        args = [PYTHON, os.path.join(SOURCE, "tests", "devsim", "devsim.py")]
        for name in ("general", "fc", "rc", "identify"):
            args += ["--handlers", name]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.pty = None
        self.answers = {}
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        with self.cond:
            if not self.cond.wait_for(lambda: self.pty is not None, 30):
                raise RuntimeError("simulator did not report its terminal")
        self.next_id = 1

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            with self.cond:
                if ev.get("event") == "ready":
                    self.pty = ev["pty"]
                elif ev.get("event") == "done":
                    self.answers[ev.get("id")] = ev
                self.cond.notify_all()

    def command(self, cmd):
        cmd = dict(cmd, id=self.next_id)
        self.next_id += 1
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: cmd["id"] in self.answers, 30):
                raise RuntimeError("simulator did not answer %s" % cmd["cmd"])

    def identify_as_aircraft(self, serial):
        self.command({"cmd": "quiet", "on": True})
        self.command({"cmd": "general", "module": [31, 0], "hardware_id": "tiu uav 01"})
        self.command({"cmd": "general", "module": [8, 1], "product_info": "05" + "00" + serial.encode().hex()})
        self.command({"cmd": "general", "module": [8, 3], "product_info": "04" + "00" + b"P-77".hex()})
        self.command({"cmd": "general", "module": [8, 2], "payload_version": 0x01020304})

    def stop(self):
        try:
            self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
            self.proc.stdin.flush()
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_lines(data_home, key):
    folder = os.path.join(data_home, APP, "log")
    lines = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        try:
            lines += read_zavlog.read_records(data, key)
        except read_zavlog.BadLog:
            pass  # a record being written; the next look sees it whole
    return [line.decode("utf-8", "replace") for line in lines]


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def run_ns(pid):
    """CPU time of every thread in nanoseconds (schedstat): finer than the clock ticks of stat."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total


def switches(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--devices", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=5, help="quiet seconds before the first run")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="zav-idle-")
    sims, service = [], None
    try:
        app = os.path.join(root, "app")
        os.makedirs(os.path.join(app, "ZAVServices"))
        shutil.copy2(os.path.join(args.build, "bin", "ZAVService"), app)
        shutil.copy2(os.path.join(args.build, "tests", "identify_plugins", "ZAVIdentifyTest.so"),
                     os.path.join(app, "ZAVServices"))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for name, variable in (("config", "XDG_CONFIG_HOME"), ("data", "XDG_DATA_HOME"), ("runtime", "XDG_RUNTIME_DIR")):
            os.makedirs(os.path.join(root, name), mode=0o700)
            env[variable] = os.path.join(root, name)
        keys = os.path.join(root, "keys.ini")
        shutil.copy(os.path.join(SOURCE, "tests", "support", "testkeys.ini"), keys)
        os.chmod(keys, 0o600)
        env["ZAV_KEYS_FILE"] = keys
        key = read_zavlog.form_key(
            next(l.split("=", 1)[1].strip() for l in open(keys) if l.startswith("log_key=")))

        links = []
        for i in range(args.devices):
            sim = Simulator()
            sims.append(sim)
            sim.identify_as_aircraft("SN%03d" % i)
            link = os.path.join(root, "tty%d" % i)
            os.symlink(sim.pty, link)
            links.append(link)
        settings = os.path.join(root, "config", APP)
        os.makedirs(settings)
        with open(os.path.join(settings, "Service.conf"), "w") as f:
            f.write("[General]\nport=%d\nbrowser_program=\n" % free_port())
        with open(os.path.join(settings, "Discovery.conf"), "w") as f:
            f.write("[General]\nextra_serial_ports=%s\n" % ", ".join(links))

        with open(os.path.join(root, "service.out"), "w") as out:
            service = subprocess.Popen([os.path.join(app, "ZAVService")], env=env, stdout=out, stderr=out,
                                       stdin=subprocess.DEVNULL)
        say("service pid %d, %d simulators on %s" % (service.pid, len(sims), " ".join(s.pty for s in sims)))

        deadline = time.time() + 60
        while True:
            lines = log_lines(os.path.join(root, "data"), key)
            served = [l for l in lines if "Service Add : /identified/" in l]
            if len(served) >= args.devices and any("polling every" in l or "following device events" in l
                                                   for l in lines):
                break
            if service.poll() is not None or time.time() > deadline:
                raise RuntimeError("%d of %d devices handed to the plug-in; service %s" %
                                   (len(served), args.devices, "ended" if service.poll() is not None else "running"))
            time.sleep(0.2)
        for line in lines:
            if "device arrival" in line or "hardware id" in line or "Service Add" in line:
                say("log: " + line.strip())
        time.sleep(args.settle)

        hz = os.sysconf("SC_CLK_TCK")
        for run in range(args.runs):
            t0, c0, n0, s0 = time.monotonic(), cpu_ticks(service.pid), run_ns(service.pid), switches(service.pid)
            time.sleep(args.seconds)
            t1, c1, n1, s1 = time.monotonic(), cpu_ticks(service.pid), run_ns(service.pid), switches(service.pid)
            print(json.dumps({"devices": args.devices, "run": run + 1, "seconds": round(t1 - t0, 2),
                              "cpu_percent": round(100.0 * (c1 - c0) / hz / (t1 - t0), 3),
                              "cpu_percent_ns": round(100.0 * (n1 - n0) / 1e9 / (t1 - t0), 4),
                              "switches_per_s": round((s1 - s0) / (t1 - t0), 1),
                              "threads": len(os.listdir("/proc/%d/task" % service.pid)),
                              "loadavg": open("/proc/loadavg").read().split()[:3]}), flush=True)
        lines = log_lines(os.path.join(root, "data"), key)
        if any("device removal" in l for l in lines) or service.poll() is not None:
            raise RuntimeError("a device went away or the service ended while it was measured")
        return 0
    finally:
        if service and service.poll() is None:
            service.send_signal(signal.SIGTERM)
            try:
                service.wait(30)
            except subprocess.TimeoutExpired:
                service.kill()
                service.wait()
        for sim in sims:
            sim.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
