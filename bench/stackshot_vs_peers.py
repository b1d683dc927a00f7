#!/usr/bin/env python3
"""Live stackshot speed against eu-stack and gdb, side by side in one run.

Starts the thread fixture (built in build/, nothing is built here) with 1, 8
and 64 parked threads at call depth 30 and measures, on the same process:
  - orvane: the first stackshot, the median of repeated stackshots, and the
    median time the target was paused (first PTRACE_INTERRUPT to last
    detach), from bench_live_stackshot;
  - eu-stack -p PID (median of several runs);
  - gdb -p PID -batch -ex 'thread apply all bt' (median of several runs).
Prints a table. Needs ptrace permission (root, or ptrace_scope 0).

  bench/stackshot_vs_peers.py [--build DIR] [--snapshots N] [--runs N]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time


def start_fixture(path, threads, depth):
    proc = subprocess.Popen([path, str(threads), str(depth)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if line != "ready":
        proc.kill()
        raise RuntimeError(f"fixture did not start: {line!r}")
    return proc


def time_command(argv, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL, timeout=300)
        times.append((time.perf_counter() - t0) * 1e3)
        if r.returncode not in (0, 1):  # eu-stack exits 1 when some frame is unknown
            return None
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--snapshots", type=int, default=200)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--depth", type=int, default=30)
    ap.add_argument("--fixture", default="ov_fixture_threads_nofp")
    args = ap.parse_args()
    fixture = os.path.join(args.build, "tests", "fixtures", args.fixture)
    bench = os.path.join(args.build, "bench", "bench_live_stackshot")
    for p in (fixture, bench):
        if not os.access(p, os.X_OK):
            sys.exit(f"missing {p}: run scripts/build first")
    eu_stack = shutil.which("eu-stack")
    gdb = shutil.which("gdb")

    rows = []
    for threads in (1, 8, 64):
        proc = start_fixture(fixture, threads, args.depth)
        try:
            out = subprocess.run([bench, str(proc.pid), str(args.snapshots)], capture_output=True,
                                 text=True, check=True).stdout
            f = dict(re.findall(r"(\w+)=([\d.]+)", out))
            eu = time_command([eu_stack, "-p", str(proc.pid)], args.runs) if eu_stack else None
            gd = time_command([gdb, "-p", str(proc.pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                              max(3, args.runs // 2)) if gdb else None
            rows.append((threads, float(f["first_us"]) / 1e3, float(f["median_us"]) / 1e3,
                         float(f["median_pause_us"]) / 1e3, float(f["max_pause_us"]) / 1e3, eu, gd,
                         int(f["threads"]), int(f["frames"])))
        finally:
            proc.kill()
            proc.wait()

    fmt = lambda v: "n/a" if v is None else f"{v:.3f}"
    print(f"fixture {args.fixture}, depth {args.depth}, {args.snapshots} repeated snapshots, "
          f"peers median of {args.runs} runs (gdb {max(3, args.runs // 2)}); times in ms")
    print("| threads | orvane first | orvane repeated | pause median | pause max | eu-stack -p | gdb bt | "
          "eu-stack / orvane | gdb / orvane | records | user frames |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for t, first, rep, pause, pmax, eu, gd, nthreads, frames in rows:
        r1 = f"{eu / rep:.0f}x" if eu else "n/a"
        r2 = f"{gd / rep:.0f}x" if gd else "n/a"
        print(f"| {t} | {fmt(first)} | {fmt(rep)} | {fmt(pause)} | {fmt(pmax)} | {fmt(eu)} | {fmt(gd)} | "
              f"{r1} | {r2} | {nthreads} | {frames} |")


if __name__ == "__main__":
    main()
