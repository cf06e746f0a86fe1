#!/usr/bin/env python3
"""Search throughput of every implementation at 1, 2 and 4 workers (the
default and the kernels of its family, the forced portable path, the
one-candidate-at-a-time loops) beside the raw-compression ceilings.

Prints a Markdown table and writes the same as an SVG plot with gnuplot.
Build first:  cmake --workflow --preset bench
Then:         python3 bench/perf_report.py [--build build/bench] [--runs 5]

With --baseline BUILD (another bench build, say of the previous version),
runs that build and this one side by side, alternating run by run, and
prints both medians and their ratio for every row, then the same for the
default and the forced portable path over a table of prefix lengths.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

IMPLEMENTATIONS = [
    ("default", "x86 SHA-NI (default)"),
    ("hybrid_v4", "the combined kernel, 48 lanes + 16 SHA candidates (the previous default)"),
    ("shani", "x86 SHA-NI, four SHA streams only (the default without AVX-512)"),
    ("hybrid_v4_lanes_only", "the hand-scheduled 512-bit lanes alone"),
    ("portable", "portable C (forced)"),
    ("shani-one", "one candidate at a time, SHA-NI"),
    ("portable-one", "one candidate at a time, portable"),
]
WORKERS = [1, 2, 4]
PREFIX_LENGTHS = [0, 5, 32, 55, 56, 64, 119, 222, 1024]


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def rate(build, impl, workers, count, prefix_len=None):
    command = [os.path.join(build, "bench", "scan_rate"), impl, str(workers), str(count)]
    if prefix_len is not None:
        command.append(str(prefix_len))
    out = subprocess.run(command, capture_output=True, text=True)
    if out.returncode != 0:
        return None
    lines = out.stdout.split()
    # A build whose scan_rate does not know the prefix length measures 222
    # bytes and says nothing more: that is no answer for another length.
    if prefix_len is not None and lines[1:3] != ["prefix", str(prefix_len)]:
        return None
    return float(lines[0])


def median_or_none(values):
    return statistics.median(values) if values else None


def cell(v):
    return f"{v:.1f}" if v is not None else "n/a"


def ratio_cell(new, old):
    return f"{new / old:.3f}" if new is not None and old else "n/a"


def compare(args):
    """This build against --baseline, alternating run by run."""
    builds = [args.baseline, args.build]
    samples = {}
    for _ in range(args.runs):
        for impl, _ in IMPLEMENTATIONS:
            for w in WORKERS:
                count = args.count if not impl.endswith("-one") else args.count // 5
                for b in builds:
                    r = rate(b, impl, w, count)
                    if r is not None:
                        samples.setdefault((b, impl, w), []).append(r)
        for impl in ("default", "portable"):
            for n in PREFIX_LENGTHS:
                for b in builds:
                    r = rate(b, impl, args.workers, args.count, n)
                    if r is not None:
                        samples.setdefault((b, impl, n), []).append(r)
    m = {k: median_or_none(v) for k, v in samples.items()}

    print(f"Processor: {cpu_model()}, {os.cpu_count()} logical cores; medians of {args.runs} runs, "
          f"the two builds alternating.\nBaseline: {args.baseline}; this: {args.build}.\n")
    print("| implementation | workers | baseline | this | ratio |")
    print("|---|---:|---:|---:|---:|")
    for impl, label in IMPLEMENTATIONS:
        for w in WORKERS:
            old, new = m.get((args.baseline, impl, w)), m.get((args.build, impl, w))
            print(f"| {label} | {w} | {cell(old)} | {cell(new)} | {ratio_cell(new, old)} |")
    print("\nM candidates/s; one candidate is two SHA-256 compressions.\n")
    print(f"By prefix length, {args.workers} workers:\n")
    print("| prefix bytes | default, baseline | default, this | ratio | forced portable, baseline "
          "| forced portable, this | ratio |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for n in PREFIX_LENGTHS:
        row = []
        for impl in ("default", "portable"):
            old, new = m.get((args.baseline, impl, n)), m.get((args.build, impl, n))
            row += [cell(old), cell(new), ratio_cell(new, old)]
        print(f"| {n} | " + " | ".join(row) + " |")


def ceilings(build):
    """Raw compression chains on both cores, in M candidates/s."""
    wanted = {
        "raw/shani_streams/2/real_time/threads:2": "SHA instructions, 2 interleaved compressions",
        "raw/shani_streams/4/real_time/threads:2": "SHA instructions, 4 interleaved compressions",
        "raw/lanes_v4/real_time/threads:2": "32-bit arithmetic, 32 lanes of 512-bit vectors",
        "raw/lanes_v3/real_time/threads:2": "32-bit arithmetic, 16 lanes of 256-bit vectors",
        "raw/hybrid_v4/real_time/threads:2": "SHA instructions and 512-bit lanes interleaved, 16 + 48 compressions",
    }
    out = subprocess.run([os.path.join(build, "bench", "bench_kernels"), "--benchmark_filter=^raw/",
                          "--benchmark_min_time=0.5", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True)
    found = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        name = b["run_name"]
        if b.get("aggregate_name") == "median" and name in wanted and "error_occurred" not in b:
            found[wanted[name]] = b["cand/s"] / 1e6
    return found


def plot(rows, path):
    if shutil.which("gnuplot") is None:
        print(f"(gnuplot not found; {path} not written)", file=sys.stderr)
        return
    data = path + ".dat"
    with open(data, "w") as f:
        f.write("workers " + " ".join(f'"{label}"' for _, label in rows) + "\n")
        for i, w in enumerate(WORKERS):
            f.write(f"{w} " + " ".join(f"{r[i]:.2f}" if r[i] is not None else "NaN" for r, _ in rows) + "\n")
    columns = ", ".join(f"'{data}' using {i + 2}:xtic(1) title columnheader({i + 2})" for i in range(len(rows)))
    script = f"""
set terminal svg size 720,480 dynamic font 'sans,12'
set output '{path}'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel 'million candidates per second'
set xlabel 'workers (2 cores)'
set key outside below horizontal maxcols 2
set grid ytics
set yrange [0:*]
plot {columns}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--count", type=int, default=20000000)
    ap.add_argument("--plot", default="docs/performance.svg")
    ap.add_argument("--baseline", help="another bench build to compare this one with")
    ap.add_argument("--workers", type=int, default=2, help="workers for the prefix-length table")
    args = ap.parse_args()
    if args.baseline:
        compare(args)
        return

    samples = {(impl, w): [] for impl, _ in IMPLEMENTATIONS for w in WORKERS}
    # Round-robin, so that a noisy moment hurts every column alike.
    for _ in range(args.runs):
        for impl, _ in IMPLEMENTATIONS:
            for w in WORKERS:
                count = args.count if not impl.endswith("-one") else args.count // 5
                r = rate(args.build, impl, w, count)
                if r is not None:
                    samples[(impl, w)].append(r)
    table = []
    for impl, label in IMPLEMENTATIONS:
        table.append(([statistics.median(samples[(impl, w)]) if samples[(impl, w)] else None for w in WORKERS], label))

    print(f"Processor: {cpu_model()}, {os.cpu_count()} logical cores; medians of {args.runs} runs.\n")
    print("| implementation | " + " | ".join(f"{w} worker{'s' if w > 1 else ''}" for w in WORKERS) + " |")
    print("|---|" + "---:|" * len(WORKERS))
    for row, label in table:
        print(f"| {label} | " + " | ".join(f"{v:.1f}" if v is not None else "n/a" for v in row) + " |")
    print("\nM candidates/s; one candidate is two SHA-256 compressions.\n")

    ceil = ceilings(args.build)
    if ceil:
        print("| raw-compression ceiling, both cores | M candidates/s |")
        print("|---|---:|")
        for label, v in ceil.items():
            print(f"| {label} | {v:.1f} |")
        best = {label: row[-1] for row, label in table if row[-1] is not None}
        print()
        combined = "SHA instructions and 512-bit lanes interleaved, 16 + 48 compressions"
        lanes = "32-bit arithmetic, 32 lanes of 512-bit vectors"
        v = best.get("x86 SHA-NI (default)")
        if v and lanes in ceil:
            print(f"- x86 SHA-NI (default) at 4 workers: {v / ceil[lanes]:.2f} of the 512-bit lanes" +
                  (f", {v / ceil[combined]:.2f} of the interleaved SHA and lane chains" if combined in ceil else ""))
        for label in ("the combined kernel, 48 lanes + 16 SHA candidates (the previous default)",
                      "x86 SHA-NI, four SHA streams only (the default without AVX-512)"):
            v = best.get(label)
            if v and "SHA instructions, 4 interleaved compressions" in ceil:
                print(f"- {label} at 4 workers: {v / ceil['SHA instructions, 4 interleaved compressions']:.2f} of four "
                      f"interleaved SHA compressions" +
                      (f", {v / ceil[combined]:.2f} of the interleaved SHA and lane chains" if combined in ceil else ""))
        port = best.get("portable C (forced)")
        if port and "32-bit arithmetic, 32 lanes of 512-bit vectors" in ceil:
            print(f"- portable C (forced) at 4 workers: "
                  f"{port / ceil['32-bit arithmetic, 32 lanes of 512-bit vectors']:.2f} of the 512-bit lanes")
        one = best.get("one candidate at a time, portable")
        if port and one:
            print(f"- portable C (forced) is {port / one:.1f} times the one-candidate portable loop")

    if args.plot:
        os.makedirs(os.path.dirname(args.plot) or ".", exist_ok=True)
        plot(table, args.plot)
        print(f"\nPlot: {args.plot}")


if __name__ == "__main__":
    main()
