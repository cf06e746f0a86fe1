#!/usr/bin/env python3
"""What velmoth-parallel costs per shard on local job slots: N tiny shards
(10 nonces each, so that the search itself is negligible) through
velmoth-parallel, and the same N velmoth runs through a plain `xargs -P`,
runs taken round-robin; medians, milliseconds of a slot per shard (wall
time x slots / N) and their ratio.

    python3 bench/shard_cost.py [--velmoth build/release/velmoth]
        [--tool tools/bin/velmoth-parallel] [--baseline OTHER_TOOL] [--shards 400] [--slots 2] [--runs 5]

With --baseline, another velmoth-parallel (an older one, say) joins the
round-robin.
"""
import argparse
import os
import statistics
import subprocess
import time

TARGET = "0" * 64
EACH = 10


def timed(argv, env, stdin=None):
    t0 = time.monotonic()
    out = subprocess.run(argv, env=env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    elapsed = time.monotonic() - t0
    if out.returncode != 0:
        raise SystemExit(f"{argv[0]} failed ({out.returncode}): {out.stderr}")
    return elapsed, out.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmoth", default="build/release/velmoth")
    ap.add_argument("--tool", default="tools/bin/velmoth-parallel")
    ap.add_argument("--baseline")
    ap.add_argument("--shards", type=int, default=400)
    ap.add_argument("--slots", type=int, default=2)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()

    velmoth = os.path.abspath(a.velmoth)
    env = dict(os.environ, PATH=os.path.dirname(velmoth) + os.pathsep + os.environ.get("PATH", ""),
               VELMOTH_PROGRESS="0", VELMOTH_PARALLEL_THREADS="1")
    starts = "".join(f"{i * EACH}\n" for i in range(a.shards))
    def tool_run(tool):
        return lambda: timed([tool, "00", TARGET, "0", str(a.shards * EACH), str(a.shards), "-j", str(a.slots)], env)

    ways = {"velmoth-parallel": tool_run(a.tool)}
    if a.baseline:
        ways["baseline"] = tool_run(a.baseline)
    ways["xargs -P"] = lambda: timed(["xargs", "-P", str(a.slots), "-I{}", velmoth, "00", TARGET, "{}", str(EACH), "1"],
                                     env, starts)
    times = {name: [] for name in ways}
    for _ in range(a.runs):
        for name, run in ways.items():
            elapsed, out = run()
            want = "NONE\n" * (a.shards if name == "xargs -P" else 1)
            assert out == want, (name, out[:80])
            times[name].append(elapsed)

    per_shard = {name: statistics.median(t) * a.slots / a.shards * 1000 for name, t in times.items()}
    print(f"{a.shards} shards of {EACH} nonces on {a.slots} slots, medians of {a.runs} round-robin runs")
    for name, ms in per_shard.items():
        print(f"  {name:17s} {ms:6.1f} ms of a slot per shard")
    for name in ways:
        if name != "xargs -P":
            print(f"  {name} / xargs -P: {per_shard[name] / per_shard['xargs -P']:.2f}")


if __name__ == "__main__":
    main()
