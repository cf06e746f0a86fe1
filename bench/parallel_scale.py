#!/usr/bin/env python3
"""velmoth-parallel's own cost at scale: 10^4, 10^5 and 10^6 shards.

Runs velmoth-parallel with stand-ins (a velmoth that answers NONE at once;
for --slurm, an sbatch that writes every task's lines at once, and squeue,
scancel, scontrol and sinfo that answer at once), so that only
velmoth-parallel's own work is measured, and prints for each runner and
shard count:

  - its own CPU time per shard (its process alone: not parallel, not the
    jobs, not the Slurm commands),
  - its peak memory (VmHWM) and that per shard,
  - the state directory's bytes per shard,
  - a rerun of that state with one shard left unanswered: seconds until
    its first job starts, and until it ends,

and the ratio of the per-shard figures at 10^6 to those at 10^5. GNU
parallel's own cost per job (a process, and one velmoth per shard) makes
its 10^6 run take most of an hour here, so it runs only with --all.

    python3 bench/parallel_scale.py [--all] [--runner slurm|parallel] [--shards N ...]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "tools", "bin", "velmoth-parallel")
TICK = os.sysconf("SC_CLK_TCK")
ZERO = "0" * 64

SBATCH = r'''#!/usr/bin/env python3
# Stand-in sbatch: every task of the array "runs" at once, writing the lines
# the job script would: each shard started, then answered NONE.
import os, re, sys, time
args = sys.argv[1:]
first = os.environ.get("BENCH_FIRST_JOB")
if first and not os.path.exists(first):
    open(first, "w").write("%.6f\n" % time.time())
opts = {}
rest = []
for a in args:
    m = re.match(r"--([a-z-]+)=(.*)", a)
    if m and not rest:
        opts[m.group(1)] = m.group(2)
    elif a.startswith("--") and not rest:
        opts[a[2:]] = ""
    else:
        rest.append(a)
sub = opts["chdir"]
counter = os.path.join(os.environ["BENCH_DIR"], "job_counter")
job = int(open(counter).read()) + 1 if os.path.exists(counter) else 1
open(counter, "w").write(str(job))
with open(os.path.join(sub, "ranges")) as f:
    for task, line in enumerate(f):
        with open(os.path.join(sub, "lines", "%d.%d.0.bench" % (job, task)), "w") as out:
            for item in line.split():
                shard = item.split(":")[0]
                out.write("%s started\n%s ended 0 NONE\n" % (shard, shard))
print(job)
'''

VELMOTH = '''#!/bin/sh
[ -n "$BENCH_FIRST_JOB" ] && [ ! -e "$BENCH_FIRST_JOB" ] && date +%s.%N >"$BENCH_FIRST_JOB"
echo NONE
'''


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def stand_ins(bin_dir):
    write_script(os.path.join(bin_dir, "velmoth"), VELMOTH)
    write_script(os.path.join(bin_dir, "sbatch"), SBATCH)
    write_script(os.path.join(bin_dir, "squeue"), "#!/bin/sh\nexit 0\n")
    write_script(os.path.join(bin_dir, "scancel"), "#!/bin/sh\nexit 0\n")
    write_script(os.path.join(bin_dir, "scontrol"),
                 "#!/bin/sh\necho 'MaxArraySize            = 1001'\necho 'MaxJobCount             = 10000'\n")
    write_script(os.path.join(bin_dir, "sinfo"), "#!/bin/sh\necho 0/64/0/64\n")


def measured_run(args, env):
    """Runs velmoth-parallel; returns (status, own CPU seconds, peak KiB, wall seconds)."""
    t0 = time.monotonic()
    p = subprocess.Popen([TOOL] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = 0
    while True:
        try:
            with open("/proc/%d/status" % p.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        # Ended, but not yet reaped: its own CPU time is still there to read.
        info = os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is not None:
            break
        time.sleep(0.05)
    with open("/proc/%d/stat" % p.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    out, err = p.communicate()
    wall = time.monotonic() - t0
    if p.returncode != 0 or out != b"NONE\n":
        sys.exit("velmoth-parallel %s: status %d, %r, %s" % (" ".join(args[:3]), p.returncode, out, err[-2000:]))
    return cpu, peak, wall


def state_bytes(state):
    total = 0
    for root, _, files in os.walk(state):
        for name in files:
            total += os.path.getsize(os.path.join(root, name))
    return total


def drop_last_record(state):
    # The tasks' own records would answer it again on Slurm: they go too.
    shutil.rmtree(os.path.join(state, "slurm"), ignore_errors=True)
    path = os.path.join(state, "answers")
    with open(path, "rb") as f:
        data = f.read()
    cut = data.rstrip(b"\n").rfind(b"\n") + 1
    with open(path, "wb") as f:
        f.write(data[:cut])


def one(runner, n, work):
    bin_dir = os.path.join(work, "bin")
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], BENCH_DIR=work, VELMOTH_PROGRESS="0")
    env.pop("BENCH_FIRST_JOB", None)
    state = os.path.join(work, "state-%s-%d" % (runner, n))
    args = ["--state", state] + (["--slurm"] if runner == "slurm" else []) + ["00", ZERO, "0", str(10 * n), str(n)]
    if runner == "parallel":
        args += ["-j", "2"]
    cpu, peak, wall = measured_run(args, env)
    size = state_bytes(state)
    drop_last_record(state)
    first = os.path.join(work, "first-%s-%d" % (runner, n))
    env["BENCH_FIRST_JOB"] = first
    t0 = time.time()
    _, _, rerun = measured_run(args, env)
    with open(first) as f:
        to_first = float(f.read()) - t0
    return {"cpu": cpu, "peak": peak, "wall": wall, "bytes": size, "first": to_first, "rerun": rerun}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runner", choices=["slurm", "parallel"], action="append")
    ap.add_argument("--shards", type=int, action="append")
    ap.add_argument("--all", action="store_true", help="GNU parallel at 10^6 shards too")
    a = ap.parse_args()
    runners = a.runner or ["slurm", "parallel"]
    counts = a.shards or [10**4, 10**5, 10**6]
    work = tempfile.mkdtemp(prefix="velmoth-scale-")
    try:
        os.mkdir(os.path.join(work, "bin"))
        stand_ins(os.path.join(work, "bin"))
        print("| runner | shards | own CPU per shard | peak memory | per shard | state per shard "
              "| rerun: first job | rerun: done | whole run |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        results = {}
        for runner in runners:
            for n in counts:
                if runner == "parallel" and n > 10**5 and not a.all:
                    continue
                r = one(runner, n, work)
                results[(runner, n)] = r
                print("| %s | %d | %.3f ms | %.1f MB | %.2f KB | %.0f B | %.2f s | %.2f s | %.1f s |" % (
                    runner, n, 1000 * r["cpu"] / n, r["peak"] / 1024, r["peak"] / n, r["bytes"] / n,
                    r["first"], r["rerun"], r["wall"]), flush=True)
        for runner in runners:
            big, small = results.get((runner, 10**6)), results.get((runner, 10**5))
            if big and small:
                print("%s, 10^6 / 10^5 per shard: CPU %.2f, peak memory %.2f, state %.2f" % (
                    runner, (big["cpu"] / 10**6) / (small["cpu"] / 10**5),
                    (big["peak"] / 10**6) / (small["peak"] / 10**5),
                    (big["bytes"] / 10**6) / (small["bytes"] / 10**5)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
