#!/usr/bin/env python3
"""Search throughput of every implementation at 1, 2 and 4 workers (the
default, with the kernel it chose at run time, every kernel of the table
that this processor runs, the forced portable path, the
one-candidate-at-a-time loops) beside the raw-compression ceilings, and the
default against every kernel over a table of prefix lengths.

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

KERNEL_LABELS = {
    "shani_x1": "one SHA stream",
    "shani_x2": "two interleaved SHA streams",
    "shani_x3": "three interleaved SHA streams",
    "shani_x4": "four interleaved SHA streams",
    "lanes_x86_64": "portable lanes, baseline x86-64",
    "lanes_v3": "portable lanes, x86-64-v3",
    "lanes_v4": "portable lanes, x86-64-v4",
    "hybrid_v4": "the combined kernel, 48 lanes + 16 SHA candidates",
    "hybrid_v4_lanes_only": "the hand-scheduled 512-bit lanes alone",
}
WORKERS = [1, 2, 4]
PREFIX_LENGTHS = [0, 5, 32, 55, 56, 64, 119, 222, 1024]
# The flags that decide which kernels can run.
FLAGS = ["sha_ni", "avx2", "avx512f", "avx512bw", "avx512vl"]


def cpu_heading():
    model, flags = "unknown", set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
            elif line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
    family = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("cpu family"):
                family = f", family {line.split(':', 1)[1].strip()}"
                break
    have = " ".join(x for x in FLAGS if x in flags) or "none of " + " ".join(FLAGS)
    return f"{model}{family}, {os.cpu_count()} logical cores, flags: {have}"


def table_kernels(build):
    """The kernels of the build's table that run here, in table order."""
    out = subprocess.run([os.path.join(build, "bench", "scan_rate"), "--list"], capture_output=True, text=True)
    if out.returncode != 0:
        return []
    names = []
    for line in out.stdout.splitlines():
        name, runs, serves = line.split("\t")[:3]
        if runs == "yes" and serves != "none":
            names.append(name)
    return names


def implementations(build):
    rows = [("default", "the default")]
    rows += [(k, f"{k}: {KERNEL_LABELS.get(k, k)}") for k in table_kernels(build)]
    rows += [("portable", "portable C (forced)"), ("shani-one", "one candidate at a time, SHA-NI"),
             ("portable-one", "one candidate at a time, portable")]
    return rows


# The kernel the default ran, as scan_rate names it on standard error.
chosen = {}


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
    for line in out.stderr.splitlines():
        if line.startswith("kernel "):
            chosen.setdefault((build, impl, prefix_len), set()).add(line.split()[1])
    return float(lines[0])


def chosen_cell(build, impl, prefix_len=None):
    names = chosen.get((build, impl, prefix_len))
    return "/".join(sorted(names)) if names else "?"


def median_or_none(values):
    return statistics.median(values) if values else None


def cell(v):
    return f"{v:.1f}" if v is not None else "n/a"


def ratio_cell(new, old):
    return f"{new / old:.3f}" if new is not None and old else "n/a"


def compare(args):
    """This build against --baseline, alternating run by run."""
    builds = [args.baseline, args.build]
    impls = implementations(args.build)
    samples = {}
    for _ in range(args.runs):
        for impl, _ in impls:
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

    print(f"Processor: {cpu_heading()}; medians of {args.runs} runs, "
          f"the two builds alternating.\nBaseline: {args.baseline}; this: {args.build}.\n")
    print("| implementation | workers | baseline | this | ratio |")
    print("|---|---:|---:|---:|---:|")
    for impl, label in impls:
        if impl == "default":
            label = f"the default (ran {chosen_cell(args.build, impl)}; baseline {chosen_cell(args.baseline, impl)})"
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


# What each kernel's raw chains are, for the ceilings' table.
RAW_LABELS = {
    "shani_x1": "SHA instructions, 1 compression at a time",
    "shani_x2": "SHA instructions, 2 interleaved compressions",
    "shani_x3": "SHA instructions, 3 interleaved compressions",
    "shani_x4": "SHA instructions, 4 interleaved compressions",
    "lanes_x86_64": "32-bit arithmetic, 32 lanes of 128-bit vectors",
    "lanes_v3": "32-bit arithmetic, 16 lanes of 256-bit vectors",
    "lanes_v4": "32-bit arithmetic, 32 lanes of 512-bit vectors",
    "hybrid_v4": "SHA instructions and 512-bit lanes interleaved, 16 + 48 compressions",
}


def ceilings(build):
    """Raw compression chains on both cores, in M candidates/s: every kernel
    of the table that has them (bench_kernels names them raw/KERNEL)."""
    out = subprocess.run([os.path.join(build, "bench", "bench_kernels"), "--benchmark_filter=^raw/",
                          "--benchmark_min_time=0.5", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True)
    names = set(table_kernels(build))
    found = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        name = b["run_name"]
        kernel = name[len("raw/"):-len("/real_time/threads:2")] if name.endswith("/real_time/threads:2") else None
        if b.get("aggregate_name") == "median" and kernel in names and "error_occurred" not in b:
            found[RAW_LABELS.get(kernel, kernel)] = b["cand/s"] / 1e6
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
set xlabel 'workers ({os.cpu_count()} logical cores)'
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

    impls = implementations(args.build)
    kernels = [k for k, _ in impls if k in table_kernels(args.build)]
    samples = {(impl, w): [] for impl, _ in impls for w in WORKERS}
    by_length = {}
    # Round-robin, so that a noisy moment hurts every column alike.
    for _ in range(args.runs):
        for impl, _ in impls:
            for w in WORKERS:
                count = args.count if not impl.endswith("-one") else args.count // 5
                r = rate(args.build, impl, w, count)
                if r is not None:
                    samples[(impl, w)].append(r)
        for n in PREFIX_LENGTHS:
            for impl in ["default"] + kernels:
                r = rate(args.build, impl, args.workers, args.count, n)
                if r is not None:
                    by_length.setdefault((impl, n), []).append(r)
    table = []
    for impl, label in impls:
        if impl == "default":
            label = f"the default (ran {chosen_cell(args.build, impl)})"
        table.append(([statistics.median(samples[(impl, w)]) if samples[(impl, w)] else None for w in WORKERS], label))

    print(f"Processor: {cpu_heading()}; medians of {args.runs} runs.\n")
    print("| implementation | " + " | ".join(f"{w} worker{'s' if w > 1 else ''}" for w in WORKERS) + " |")
    print("|---|" + "---:|" * len(WORKERS))
    for row, label in table:
        print(f"| {label} | " + " | ".join(f"{v:.1f}" if v is not None else "n/a" for v in row) + " |")
    print("\nM candidates/s; one candidate is two SHA-256 compressions.\n")

    print(f"By prefix length, {args.workers} workers, M candidates/s; the last columns: the fastest kernel and "
          "the default's share of it:\n")
    print("| prefix bytes | default (ran) | " + " | ".join(kernels) + " | fastest | default / fastest |")
    print("|---:|---:|" + "---:|" * len(kernels) + "---|---:|")
    for n in PREFIX_LENGTHS:
        med = {impl: median_or_none(by_length.get((impl, n), [])) for impl in ["default"] + kernels}
        best = max((k for k in kernels if med[k] is not None), key=lambda k: med[k], default=None)
        print(f"| {n} | {cell(med['default'])} ({chosen_cell(args.build, 'default', n)}) | " +
              " | ".join(cell(med[k]) for k in kernels) +
              f" | {best or 'n/a'} | {ratio_cell(med['default'], med[best] if best else None)} |")
    print()

    ceil = ceilings(args.build)
    if ceil:
        print("| raw-compression ceiling, both cores | M candidates/s |")
        print("|---|---:|")
        for label, v in ceil.items():
            print(f"| {label} | {v:.1f} |")
        best = {label: row[-1] for row, label in table if row[-1] is not None}
        print()
        # The ceilings run on two threads: against the default's two workers.
        default = next((row[1] for row, label in table if label.startswith("the default")), None)
        if default:
            print(f"- the default at 2 workers against each ceiling: " +
                  ", ".join(f"{default / v:.2f} of {label}" for label, v in ceil.items()))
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
