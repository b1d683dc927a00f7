#!/usr/bin/env python3
"""Sampling a live process: orvane sample against eu-stack and gdb loops,
side by side in one run.

Starts the demo workload (built in build/, nothing is built here) with
--spin N counting threads (default 8) besides its main thread and busy
worker, and for each sampler runs it over the same number of seconds
(default 5) against a fresh workload:
  - none: the workload alone (its count rate is the 100% mark; measured
    before and after the samplers, the median is used);
  - orvane sample -i 1 and -i 10;
  - a loop of `eu-stack -p PID`;
  - a loop of `gdb -p PID -batch -ex 'thread apply all bt'`.
For each: stack samples taken per second, the workload's count rate relative
to the unsampled one, and the CPU time the sampler itself used per second.
Needs ptrace permission (root, or ptrace_scope 0).

  bench/sample_vs_peers.py [--build DIR] [--seconds S] [--spin N] [--repeat N]
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def start_workload(path, spin, seconds):
    proc = subprocess.Popen([path, "--idle", "0", "--spin", str(spin), "--seconds", str(seconds)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if line != "ready":
        proc.kill()
        raise RuntimeError(f"workload did not start: {line!r}")
    return proc


def finish_workload(proc):
    out = proc.stdout.read()
    proc.wait()
    m = re.search(r"spins (\d+)", out)
    return float(m.group(1)) if m else None


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_orvane(tool, pid, seconds, interval_ms):
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as report:
        cpu0 = children_cpu()
        subprocess.run([tool, "sample", str(pid), "-d", str(seconds), "-i", str(interval_ms), "-o", report.name],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=seconds * 10 + 60)
        cpu = children_cpu() - cpu0
        text = report.read()
    steps = int(re.search(r"Steps: +(\d+)", text).group(1))
    return steps, cpu


def run_loop(argv, seconds):
    """Runs argv again and again for `seconds`; (completed runs, CPU used)."""
    cpu0 = children_cpu()
    end = time.monotonic() + seconds
    runs = 0
    while time.monotonic() < end:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)
        if r.returncode in (0, 1):  # eu-stack exits 1 when some frame is unknown
            runs += 1
    return runs, children_cpu() - cpu0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--spin", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=1, help="runs per sampler; medians are reported")
    args = ap.parse_args()
    workload = os.path.join(args.build, "demo", "orvane_demo_workload")
    tool = os.path.join(args.build, "tools", "orvane")
    for p in (workload, tool):
        if not os.access(p, os.X_OK):
            sys.exit(f"missing {p}: run scripts/build first")
    eu_stack = shutil.which("eu-stack")
    gdb = shutil.which("gdb")
    seconds = args.seconds
    # The workload outlives the sampler a little; the rate it prints covers
    # its whole life, so every sampler covers the same share of it.
    life = int(seconds + 1)

    samplers = [("none", None)]
    samplers.append(("orvane sample -i 1", lambda pid: run_orvane(tool, pid, seconds, 1)))
    samplers.append(("orvane sample -i 10", lambda pid: run_orvane(tool, pid, seconds, 10)))
    if eu_stack:
        samplers.append(("eu-stack -p loop", lambda pid: run_loop([eu_stack, "-p", str(pid)], seconds)))
    if gdb:
        samplers.append(("gdb -batch loop", lambda pid: run_loop(
            [gdb, "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"], seconds)))
    samplers.append(("none (again)", None))

    results = {}
    for name, run in samplers:
        rates, samples, cpus = [], [], []
        for _ in range(args.repeat):
            proc = start_workload(workload, args.spin, life)
            try:
                if run is None:
                    time.sleep(life)
                else:
                    n, cpu = run(proc.pid)
                    samples.append(n / seconds)
                    cpus.append(cpu / seconds)
            finally:
                rate = finish_workload(proc)
            if rate:
                rates.append(rate)
        results[name] = (statistics.median(rates) if rates else None,
                         statistics.median(samples) if samples else None,
                         statistics.median(cpus) if cpus else None)

    base = statistics.median([r for r in (results["none"][0], results["none (again)"][0]) if r])
    threads = args.spin + 3  # the counting threads, the main thread, the worker, the timer
    print(f"Sampling the demo workload ({threads} threads, {args.spin} counting) for {seconds:g} s per sampler;"
          f" medians of {args.repeat} run(s)")
    print(f"{'sampler':<22} {'samples/s':>10} {'workload rate':>14} {'slow-down':>10} {'sampler CPU':>12}")
    for name, _ in samplers:
        rate, sps, cpu = results[name]
        rel = rate / base if rate and base else None
        print(f"{name:<22} {('%.1f' % sps) if sps is not None else '-':>10} "
              f"{('%.3g/s' % rate) if rate else 'n/a':>14} "
              f"{('%.1f%%' % ((1 - rel) * 100)) if rel is not None else 'n/a':>10} "
              f"{('%.0f%%' % (cpu * 100)) if cpu is not None else '-':>12}")


if __name__ == "__main__":
    main()
