#!/usr/bin/env python3
"""Idle wake-ups and CPU of the ZAVService program with the aircraft plug-in and identified
aircraft that send nothing.

    idle_cpu.py BUILD_DIR [--devices N] [--seconds S] [--runs R]

BUILD_DIR is a build tree with bin/ZAVService and the aircraft plug-in (ZAVUavService.so).
Everything runs in a private temporary folder: the program and the plug-in are copied to an
application folder (the plug-in in its ZAVServices folder), the settings, data and runtime folders
are private, and the keys are the tests' keys with the simulated product as the plug-in's
aircraft.

N device simulators (tests/devsim/devsim.py --handlers aircraft) answer as aircraft, doing only
what identification and the protocol require (they send nothing of their own); their terminals
are listed as extra serial ports. Once the service's log shows every aircraft served by the plug-in
and a few quiet seconds have passed, the wake-ups of the service's main thread (its voluntary
context switches: each time it went back to sleep), those of all its threads, its CPU time (utime +
stime of /proc/PID/stat, and the finer run time in every thread's schedstat) and its context
switches are read over S seconds, R times. The peer is the same service in the same run with the
same number of extra serial ports and no device behind them, measured the same way: the wake-ups
the aircraft themselves cost are the difference. One line of JSON per run on stdout, then a
summary line (medians; goal: at most one wake-up of the main thread a second per aircraft);
progress on stderr. Everything started is stopped at the end.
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
        args = [PYTHON, os.path.join(SOURCE, "tests", "devsim", "devsim.py"), "--handlers", "aircraft"]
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


def wakes(pid, tid=None):
    """Voluntary context switches of one thread (tid) or of all: how often it went to sleep, so how
    often it was woken (a preemption of a running thread is no wake-up and is not counted)."""
    total = 0
    for t in [str(tid)] if tid is not None else os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, t)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def plugin_path(build):
    for candidate in (os.path.join(build, "bin", "ZAVServices", "ZAVUavService.so"),
                      os.path.join(build, "plugins", "uav", "ZAVUavService.so"),
                      os.path.join(build, "lib", "ZAVUavService.so"),
                      os.path.join(build, "bin", "ZAVUavService.so")):
        if os.path.isfile(candidate):
            return candidate
    for folder, _, files in os.walk(build):
        if "ZAVUavService.so" in files:
            return os.path.join(folder, "ZAVUavService.so")
    raise RuntimeError("no ZAVUavService.so under %s" % build)


def median(values):
    values = sorted(values)
    n = len(values)
    if n == 0:
        return 0.0
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2.0


def measure(args, devices, product):
    """One service with `devices` simulated aircraft behind args.devices extra serial ports; the
    runs' figures."""
    root = tempfile.mkdtemp(prefix="zav-idle-")
    sims, service, results = [], None, []
    try:
        app = os.path.join(root, "app")
        os.makedirs(os.path.join(app, "ZAVServices"))
        shutil.copy2(os.path.join(args.build, "bin", "ZAVService"), app)
        # The program finds its libraries beside itself, as installed.
        for name in os.listdir(os.path.join(args.build, "bin")):
            if name.startswith("lib") and ".so" in name:
                shutil.copy2(os.path.join(args.build, "bin", name), app)
        shutil.copy2(plugin_path(args.build), os.path.join(app, "ZAVServices"))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for name, variable in (("config", "XDG_CONFIG_HOME"), ("data", "XDG_DATA_HOME"), ("runtime", "XDG_RUNTIME_DIR")):
            os.makedirs(os.path.join(root, name), mode=0o700)
            env[variable] = os.path.join(root, name)
        keys = os.path.join(root, "keys.ini")
        with open(os.path.join(SOURCE, "tests", "support", "testkeys.ini")) as f:
            lines = [l for l in f.read().split("\n") if not l.startswith("uav_supported_aircraft=")]
        with open(keys, "w") as f:
            f.write("\n".join(lines) + "\nuav_supported_aircraft=%s\n" % product)
        os.chmod(keys, 0o600)
        env["ZAV_KEYS_FILE"] = keys
        key = read_zavlog.form_key(
            next(l.split("=", 1)[1].strip() for l in open(keys) if l.startswith("log_key=")))

        links = []
        for i in range(args.devices):
            link = os.path.join(root, "tty%d" % i)
            if i < devices:
                sim = Simulator()
                sims.append(sim)
                sim.command({"cmd": "quiet", "on": True})
                sim.command({"cmd": "aircraft", "name": product, "serial": "SN%03d" % i})
                os.symlink(sim.pty, link)
            links.append(link)  # without a device the path stays empty: it is watched all the same
        settings = os.path.join(root, "config", APP)
        os.makedirs(settings)
        with open(os.path.join(settings, "Service.conf"), "w") as f:
            f.write("[General]\nport=%d\nbrowser_program=\n" % free_port())
        with open(os.path.join(settings, "Discovery.conf"), "w") as f:
            f.write("[General]\nextra_serial_ports=%s\n" % ", ".join(links))

        with open(os.path.join(root, "service.out"), "w") as out:
            service = subprocess.Popen([os.path.join(app, "ZAVService")], env=env, stdout=out, stderr=out,
                                       stdin=subprocess.DEVNULL)
        say("service pid %d, %d aircraft on %s" % (service.pid, len(sims), " ".join(s.pty for s in sims)))

        deadline = time.time() + 90
        while True:
            lines = log_lines(os.path.join(root, "data"), key)
            served = [l for l in lines if "Service Add : /upgrade/SERIAL_" in l]
            if len(served) >= devices and any("polling every" in l or "following device events" in l
                                              for l in lines):
                break
            if service.poll() is not None or time.time() > deadline:
                with open(os.path.join(root, "service.out")) as out:
                    say("service output: " + out.read()[-2000:])
                for line in lines[-20:]:
                    say("log: " + line.strip())
                raise RuntimeError("%d of %d aircraft served by the plug-in; service %s" %
                                   (len(served), devices, "ended" if service.poll() is not None else "running"))
            time.sleep(0.2)
        for line in lines:
            if "device found" in line or "load " in line or "Service Add : /upgrade/" in line:
                say("log: " + line.strip())
        time.sleep(args.settle)

        hz = os.sysconf("SC_CLK_TCK")
        pid = service.pid
        for run in range(args.runs):
            t0, c0, n0, s0 = time.monotonic(), cpu_ticks(pid), run_ns(pid), switches(pid)
            m0, a0 = wakes(pid, pid), wakes(pid)
            time.sleep(args.seconds)
            t1, c1, n1, s1 = time.monotonic(), cpu_ticks(pid), run_ns(pid), switches(pid)
            m1, a1 = wakes(pid, pid), wakes(pid)
            row = {"devices": devices, "ports": args.devices, "run": run + 1, "seconds": round(t1 - t0, 2),
                   "main_wakes_per_s": round((m1 - m0) / (t1 - t0), 2),
                   "all_wakes_per_s": round((a1 - a0) / (t1 - t0), 2),
                   "cpu_percent": round(100.0 * (c1 - c0) / hz / (t1 - t0), 3),
                   "cpu_percent_ns": round(100.0 * (n1 - n0) / 1e9 / (t1 - t0), 4),
                   "switches_per_s": round((s1 - s0) / (t1 - t0), 1),
                   "threads": len(os.listdir("/proc/%d/task" % pid)),
                   "loadavg": open("/proc/loadavg").read().split()[:3]}
            print(json.dumps(row), flush=True)
            results.append(row)
        lines = log_lines(os.path.join(root, "data"), key)
        if any("device gone" in l for l in lines) or service.poll() is not None:
            raise RuntimeError("a device went away or the service ended while it was measured")
        return results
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--devices", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=5, help="quiet seconds before the first run")
    ap.add_argument("--product", default="tav", help="the simulated aircraft's product name")
    args = ap.parse_args()

    peer = measure(args, 0, args.product)
    ours = measure(args, args.devices, args.product)
    main_with = median([r["main_wakes_per_s"] for r in ours])
    main_without = median([r["main_wakes_per_s"] for r in peer])
    n = max(args.devices, 1)
    print(json.dumps({
        "summary": True, "devices": args.devices,
        "main_wakes_per_s": main_with, "main_wakes_per_s_without_devices": main_without,
        "main_wakes_per_s_per_device": round(main_with / n, 3),
        "main_wakes_per_s_per_device_over_no_device": round((main_with - main_without) / n, 3),
        "all_wakes_per_s": median([r["all_wakes_per_s"] for r in ours]),
        "all_wakes_per_s_without_devices": median([r["all_wakes_per_s"] for r in peer]),
        "cpu_percent_ns": median([r["cpu_percent_ns"] for r in ours]),
        "cpu_percent_ns_without_devices": median([r["cpu_percent_ns"] for r in peer]),
        "goal": "main_wakes_per_s_per_device <= 1"}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
