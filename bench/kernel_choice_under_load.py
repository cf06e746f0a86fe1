#!/usr/bin/env python3
"""How well the run-time kernel choice holds on a busy machine.

First, quietly: every kernel this processor runs, timed a few times on two
cores of their own (scan_rate KERNEL 2 COUNT); the fastest rate is the mark.
Then, with every other core kept busy by this script (an integer loop on
each, and a memory stream), the default (the kernel chosen at run time) is
run RUNS times on the same two cores, each run followed by one of the
quietly fastest kernel, forced: a load can slow the two cores themselves
(a host's other hyperthread, its power budget), whatever kernel runs, and
the run beside it shows by how much. On a machine with fewer than four
cores the load runs on the same two cores, at the lowest priority.

    kernel_choice_under_load.py SCAN_RATE [RUNS [COUNT]]

Prints the processor, each quiet rate, the tally of kernels the default
chose, and how many runs came within 0.97 and 0.90 of the quiet mark and of
the forced run beside them.
"""
import os
import re
import statistics
import subprocess
import sys
from collections import Counter

CORES = "0,1"


def processor():
    with open("/proc/cpuinfo") as f:
        text = f.read()
    name = re.search(r"^model name\s*:\s*(.*)$", text, re.M)
    family = re.search(r"^cpu family\s*:\s*(\d+)$", text, re.M)
    model = re.search(r"^model\s*:\s*(\d+)$", text, re.M)
    flags = set(re.search(r"^flags\s*:\s*(.*)$", text, re.M).group(1).split())
    have = [f for f in ("sha_ni", "avx2", "avx512f") if f in flags]
    return "%s (family %s, model %s), %d cores, %s" % (
        name.group(1) if name else "?", family.group(1) if family else "?",
        model.group(1) if model else "?", os.cpu_count(), " ".join(have))


def scan_rate(tool, which, count):
    """(rate in M/s, kernel name) of one run on the two cores."""
    r = subprocess.run(["taskset", "-c", CORES, tool, which, "2", str(count)],
                       capture_output=True, text=True, timeout=600, check=True)
    kernel = re.search(r"^kernel (\S+)", r.stderr, re.M)
    return float(r.stdout.split()[0]), kernel.group(1) if kernel else "?"


def start_load(seconds):
    """The load's processes: on every core but the two, or on those two at
    the lowest priority where the machine has fewer than four."""
    cores = [c for c in range(os.cpu_count()) if str(c) not in CORES.split(",")]
    nice = []
    if len(cores) < 2:
        cores, nice = [0, 1], ["nice", "-n", "19"]
    procs = []
    for c in cores:
        pin = nice + ["timeout", str(seconds), "taskset", "-c", str(c)]
        procs.append(subprocess.Popen(pin + ["sh", "-c", "while :; do :; done"]))
    # A memory stream beside the integer loops, on the first load core.
    pin = nice + ["timeout", str(seconds), "taskset", "-c", str(cores[0])]
    procs.append(subprocess.Popen(pin + ["dd", "if=/dev/zero", "of=/dev/null", "bs=64M"],
                                  stderr=subprocess.DEVNULL))
    return procs


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    tool = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 200000000
    listed = subprocess.run([tool, "--list"], capture_output=True, text=True, check=True).stdout
    kernels = [line.split("\t")[0] for line in listed.splitlines()
               if line.split("\t")[1] == "yes" and line.split("\t")[2] != "none"]

    print("processor:", processor())
    quiet = {}
    for k in kernels:
        quiet[k] = max(scan_rate(tool, k, count)[0] for _ in range(3))
        print("quiet %-22s %8.1f M/s" % (k, quiet[k]))
    mark_kernel = max(quiet, key=quiet.get)
    mark = quiet[mark_kernel]
    print("mark: %s %.1f M/s" % (mark_kernel, mark))

    load = start_load(int(runs * count / (mark * 1e6) * 3 + 120))
    results, beside = [], []
    try:
        for _ in range(runs):
            results.append(scan_rate(tool, "default", count))
            beside.append(scan_rate(tool, mark_kernel, count)[0])
    finally:
        for p in load:
            p.kill()
        for p in load:
            p.wait()

    tally = Counter(k for _, k in results)
    print("under load, %d runs of the default:" % runs)
    for k, n in tally.most_common():
        mine = [rate / mark for rate, kk in results if kk == k]
        print("  %-22s %3d runs, %.2f to %.2f of the mark" % (k, n, min(mine), max(mine)))
    for label, ratios in (("of the quiet mark", [rate / mark for rate, _ in results]),
                          ("of %s forced beside it" % mark_kernel,
                           [rate / b for (rate, _), b in zip(results, beside)])):
        print("%s: within 0.97 %d of %d, within 0.90 %d of %d; worst %.2f, median %.2f" % (
            label, sum(r >= 0.97 for r in ratios), runs, sum(r >= 0.90 for r in ratios), runs, min(ratios),
            statistics.median(ratios)))


if __name__ == "__main__":
    main()
