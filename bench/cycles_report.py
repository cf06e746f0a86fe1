#!/usr/bin/env python3
"""Cycles a candidate for every kernel that runs here, at one worker, with the
core's clock measured on the same core in the same run, and for the default's
512-bit lanes the bound that the instruction counts of its hot loops set.

Build first:  cmake --workflow --preset bench
Then:         python3 bench/cycles_report.py [--build build/bench] [--runs 5] [--cpu 1]

The bound: the two loops of hybrid_rounds_v4_x2_lanes_only (eight rounds
without and with schedule words, for two vectors of 16 lanes) are counted
from the disassembly; how many of each a candidate needs follows from where
its digits sit in the message (as the driver plans the first pass). The
cycles are then at least the vector operations over what the core issues a
cycle (--alu, 4 on Zen 4 and 5) and the rotates and shifts over what their
ports take (--shifts, 2). Register moves are left out (renaming removes
them); loads and stores are left out (two loads a cycle are more than the
loops ask).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

from perf_report import cpu_heading, table_kernels

SHIFTS = re.compile(r"^vp(ro[rl]|sr[la]|sll)[dq]$")
LOOP_SYMBOL = "hybrid_rounds_v4_x2_lanes_only"


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True)


def pinned(args, argv):
    return ["taskset", "-c", str(args.cpu)] + argv if args.cpu is not None else argv


def clock(args):
    out = run(pinned(args, [os.path.join(args.build, "bench", "core_clock")]))
    return float(out.stdout.split()[0]) if out.returncode == 0 else None


def rate(args, kernel):
    out = run(pinned(args, [os.path.join(args.build, "bench", "scan_rate"), kernel, "1", str(args.count),
                            str(args.prefix)]))
    if out.returncode != 0:
        return None, None
    ran = next((line.split()[1] for line in out.stderr.splitlines() if line.startswith("kernel ")), "?")
    return float(out.stdout.split()[0]), ran


def loop_bodies(binary):
    """The instructions of each backward-jumping loop of the lanes' rounds, as mnemonics and operands."""
    out = run(["objdump", "-d", "--no-show-raw-insn", "-M", "intel", f"--disassemble={LOOP_SYMBOL}", binary])
    code = []
    for line in out.stdout.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)", line)
        if m:
            code.append((int(m.group(1), 16), m.group(2), m.group(3)))
    loops = []
    for i, (at, op, rest) in enumerate(code):
        target = re.match(r"([0-9a-f]+) <", rest)
        if op.startswith("j") and op != "jmp" and target and int(target.group(1), 16) < at:
            start = int(target.group(1), 16)
            loops.append([(o, r) for a, o, r in code if start <= a <= at])
    return loops


def counts(body):
    """Vector operations, rotates and shifts, register moves of a loop body."""
    alu = shifts = moves = 0
    for op, rest in body:
        if not op.startswith("v") or op == "vzeroupper":
            continue
        if op.startswith(("vmovdqu", "vmovdqa")):
            if "[" not in rest:
                moves += 1
            continue  # a load or a store
        if op.startswith("vpbroadcast") and "[" in rest:
            continue
        alu += 1
        shifts += bool(SHIFTS.match(op))
    return alu, shifts, moves


def digits_plan(prefix_len, digits):
    """Rounds and computed schedule words a candidate needs in its first pass
    in the lanes (as batch_driver.cpp plans it), carries aside."""
    t = prefix_len % 64
    blocks = 1 if t + digits + 9 <= 64 else 2
    low = min(digits, 4)
    differing = {(t + digits - low + i) // 4 for i in range(low)}
    first_block = 0
    if blocks == 2 and not any(w < 16 for w in differing):
        first_block = 1
    rounds = words = 0
    for b in range(first_block, blocks):
        mine = {w - 16 * b for w in differing if 16 * b <= w < 16 * b + 16}
        if b == first_block:
            shared = 0
            while shared < 15 and shared not in mine:
                shared += 1
            rounds += 64 - shared
        else:
            rounds += 64
        words += 48 if mine else 0
    return rounds, words


def bound(args):
    loops = loop_bodies(os.path.join(args.build, "velmoth"))
    if len(loops) != 2:
        return None
    (alu0, sh0, mv0), (alu1, sh1, mv1) = counts(loops[0]), counts(loops[1])
    # Per round of one vector, and per schedule word on top of its round.
    round_alu, round_sh = alu0 / 16, sh0 / 16
    word_alu, word_sh = (alu1 - alu0) / 16, (sh1 - sh0) / 16
    # scan_rate counts from nonce 0: weigh each digit count by its nonces.
    total = alu = sh = 0.0
    low = 0
    for d in range(1, 21):
        high = min(args.count, 10 ** d)
        n = high - low
        if n <= 0:
            break
        r, w = digits_plan(args.prefix, d)
        r += 64  # the second pass
        w += 48  # its schedule
        alu += n * (r * round_alu + w * word_alu) / 16
        sh += n * (r * round_sh + w * word_sh) / 16
        total += n
        low = high
    alu, sh = alu / total, sh / total
    return {
        "loop": (alu0, sh0, mv0, alu1, sh1, mv1),
        "alu": alu, "shifts": sh,
        "cycles": max(alu / args.alu, sh / args.shifts),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--count", type=int, default=100000000)
    ap.add_argument("--prefix", type=int, default=222, help="prefix length (222: the self-test's)")
    ap.add_argument("--cpu", type=int, default=1, help="the core to pin every run to (-1: none)")
    ap.add_argument("--alu", type=float, default=4.0, help="vector operations the core issues a cycle")
    ap.add_argument("--shifts", type=float, default=2.0, help="vector rotates and shifts a cycle")
    args = ap.parse_args()
    if args.cpu < 0:
        args.cpu = None

    kernels = ["default"] + table_kernels(args.build)
    samples = {k: [] for k in kernels}
    ran = {}
    for _ in range(args.runs):
        for k in kernels:
            before = clock(args)
            r, name = rate(args, k)
            after = clock(args)
            if r and before and after:
                samples[k].append((before + after) / 2 * 1e3 / r)
                ran.setdefault(k, set()).add(name)

    print(f"Processor: {cpu_heading()}; one worker"
          f"{f' on core {args.cpu}' if args.cpu is not None else ''}, prefix {args.prefix} bytes, "
          f"nonces 0 to {args.count - 1}; medians of {args.runs} runs, each timed between two "
          "readings of the core's clock.\n")
    print("| kernel | cycles a candidate |")
    print("|---|---:|")
    for k in kernels:
        label = f"the default (ran {'/'.join(sorted(ran.get(k, {'?'})))})" if k == "default" else k
        v = statistics.median(samples[k]) if samples[k] else None
        print(f"| {label} | {v:.1f} |" if v else f"| {label} | n/a |")

    b = bound(args)
    if b is None:
        print(f"\n(no two loops found in {LOOP_SYMBOL}: no bound)", file=sys.stderr)
        return
    alu0, sh0, mv0, alu1, sh1, mv1 = b["loop"]
    print(f"\nThe 512-bit lanes' loops, eight rounds of two vectors: {alu0} vector operations "
          f"({sh0} rotates and shifts, {mv0} moves besides) without schedule words, {alu1} ({sh1}, {mv1}) "
          "with them.")
    print(f"A candidate needs {b['alu']:.0f} vector operations, {b['shifts']:.0f} of them rotates and shifts: "
          f"at {args.alu:g} and {args.shifts:g} a cycle, at least {b['cycles']:.1f} cycles.")
    lanes = samples.get("hybrid_v4_lanes_only") or []
    if lanes:
        print(f"hybrid_v4_lanes_only runs at {b['cycles'] / statistics.median(lanes):.2f} of that bound.")


if __name__ == "__main__":
    main()
