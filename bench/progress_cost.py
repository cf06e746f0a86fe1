#!/usr/bin/env python3
"""What the status line costs a search: the same all-zero-target search
(every candidate tried) with VELMOTH_PROGRESS=0 and =1, runs taken
round-robin, medians and their ratio. With --baseline, a second velmoth
binary (an older build, say) joins the round-robin.

    python3 bench/progress_cost.py [--velmoth build/release/velmoth]
        [--baseline OTHER_VELMOTH] [--runs 5] [--count 100000000] [--threads 2] [--portable]
"""
import argparse
import os
import statistics
import subprocess
import time

PREFIX = "61" * 222  # a 222-byte prefix, as in the self-test
TARGET = "0" * 64


def one_run(exe, progress, count, threads, portable):
    env = dict(os.environ, VELMOTH_PROGRESS=progress)
    env.pop("VELMOTH_FORCE_PORTABLE", None)
    if portable:
        env["VELMOTH_FORCE_PORTABLE"] = "1"
    t0 = time.monotonic()
    out = subprocess.run([exe, PREFIX, TARGET, "0", str(count), str(threads)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    elapsed = time.monotonic() - t0
    assert out.stdout == "NONE\n", out.stdout
    return count / elapsed / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmoth", default="build/release/velmoth")
    ap.add_argument("--baseline")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--count", type=int, default=100000000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--portable", action="store_true", help="force the portable implementation")
    args = ap.parse_args()

    configs = [("progress off (VELMOTH_PROGRESS=0)", args.velmoth, "0"),
               ("progress on (VELMOTH_PROGRESS=1)", args.velmoth, "1")]
    if args.baseline:
        configs.append(("baseline binary", args.baseline, "0"))
    rates = {label: [] for label, _, _ in configs}
    for _ in range(args.runs):
        for label, exe, progress in configs:
            rates[label].append(one_run(exe, progress, args.count, args.threads, args.portable))

    off = statistics.median(rates[configs[0][0]])
    print(f"{args.count} candidates, {args.threads} workers, median of {args.runs} round-robin runs")
    print("| configuration | M candidates/s | ratio to progress off |")
    print("|---|---:|---:|")
    for label, _, _ in configs:
        m = statistics.median(rates[label])
        print(f"| {label} | {m:.1f} | {m / off:.3f} |")


if __name__ == "__main__":
    main()
