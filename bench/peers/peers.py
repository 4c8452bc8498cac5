#!/usr/bin/env python3
"""Runs the shared benchmark properties through `pelidor run` and prints the cost per event
next to the reference figures of the fastest peer monitor.

Cost per event = (cost of the whole trace - cost of its header and first row) / (rows - 1),
measured in instructions with callgrind when valgrind is installed, else in wall time (median
and best of several runs, nanoseconds per event).

usage: peers.py [--shared DIR] [--build DIR] [--only ID,...] [--rows N] [--wall] [--runs N]
The shared bench folder defaults to $PELIDOR_BENCH_SHARED, else ../shared/bench next to the
repository.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Suite B on gen_random_pq.py 1e5 1: (id, formula, reference instructions per event). The hazard
# is the formula and a false constant, so it is evaluated at every step and never detected.
SUITE_B = [
    ("B00", None, 1696),
    ("B01", "!(P[0,10] !p)", 3885),
    ("B02", "!(P[5,10] !p)", 3937),
    ("B05", "P[0,10] q", 3359),
    ("B08", "P[990,1000] q", 12134),
    ("B09", "P[9990,10000] q", 89055),
    ("B10", "p S[2,5] q", 5248),
    ("B11", "p S[10,1000] q", 5181),
    ("B12", "p S[0,>=] q", 5257),
    ("B13", "(!(P[0,10] p)) | (P[0,10] q)", 7795),
]

# Timescales patterns: (name, formula with {b} and {a}, references for b = 10, 100, 1000).
TIMESCALES = [
    ("AbsentAQ", "(P[0,{b}] q) -> ((!p) S[0,>=] q)", (7615, 6218, 6023)),
    ("AbsentBR", "r -> (!(P[0,{b}] p))", (6687, 6704, 6706)),
    ("AlwaysAQ", "(P[0,{b}] q) -> (p S[0,>=] q)", (7558, 5713, 5454)),
    ("RecurGLB", "P[0,{b}] p", (4846, 4845, 4839)),
    ("RespondGLB", "(s -> (P[{a},{b}] p)) & (!((!s) S[{b},>=] p))", (12569, 12765, 12850)),
]

# Bounded-future forms on one row per time unit: (name, source pattern, formula, reference).
FUTURE = [
    ("AbsentAQ-G", "AbsentAQ", "q -> (G[0,{b}] !p)", "3200-3400"),
    ("RespondGLB-F", "RespondGLB", "p -> (F[{a},{b}] s)", "1570-3530"),
]
BOUNDS = (10, 100, 1000)


def write_case(folder, name, props, hazard):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "bench.spec"), "w") as f:
        f.write("\n".join(props) + "\n*\n*\n*\n")
        f.write("h = %s %%never fires%%\n" % hazard)
    with open(os.path.join(folder, "pelidor.conf"), "w") as f:
        f.write("%s 0 none garb bench.spec %s_report Quiet VS 0 0 0\n" % (name, name))


def head_trace(trace, out):
    with open(trace) as src, open(out, "w") as dst:
        dst.write(src.readline())
        dst.write(src.readline())


def count_rows(trace):
    with open(trace) as f:
        return sum(1 for _ in f) - 1


def truncate_trace(trace, out, rows):
    with open(trace) as src, open(out, "w") as dst:
        for i, line in enumerate(src):
            if i > rows:
                break
            dst.write(line)


def expand_trace(trace, out):
    """One row per integer date: every change-point row held until the next one."""
    with open(trace) as src, open(out, "w") as dst:
        dst.write(src.readline())
        prev = None
        for line in src:
            cells = line.rstrip("\n").split(",")
            t = int(float(cells[0]))
            if prev is not None:
                for u in range(prev[0] + 1, t):
                    dst.write(",".join([str(u)] + prev[1]) + "\n")
            dst.write(line if line.endswith("\n") else line + "\n")
            prev = (t, cells[1:])


def callgrind_instructions(program, folder, model, trace):
    out = os.path.join(folder, "callgrind.out")
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
           program, "run", model, trace]
    run = subprocess.run(cmd, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    check_run(run, cmd)
    with open(out) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + out)


def wall_seconds(program, folder, model, trace, runs):
    cmd = [program, "run", model, trace]
    if shutil.which("taskset"):
        cmd = ["taskset", "-c", "0"] + cmd
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run = subprocess.run(cmd, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        times.append(time.perf_counter() - start)
        check_run(run, cmd)
    return statistics.median(times), min(times)


def check_run(run, cmd):
    # 0: nothing detected; 4: nothing detected, an obligation still open at the end of the trace
    # (bounded-future cases). Anything else means the case is wrong, not slow.
    if run.returncode not in (0, 4):
        raise RuntimeError("%s exited with %d:\n%s%s" % (" ".join(cmd), run.returncode,
                                                         run.stdout, run.stderr[-2000:]))


class Runner:
    def __init__(self, args):
        self.program = os.path.join(args.build, "cli", "pelidor")
        self.work = os.path.join(args.build, "bench-peers")
        self.wall = args.wall or not shutil.which("valgrind")
        self.runs = args.runs
        self.rows = args.rows
        os.makedirs(self.work, exist_ok=True)

    def measure(self, case, props, hazard, trace):
        folder = os.path.join(self.work, case)
        model = case.replace("-", "_")
        write_case(folder, model, props, hazard)
        if self.rows:
            short = os.path.join(folder, "trace.csv")
            truncate_trace(trace, short, self.rows)
            trace = short
        first = os.path.join(folder, "first.csv")
        head_trace(trace, first)
        rows = count_rows(trace)
        if self.wall:
            full_med, full_best = wall_seconds(self.program, folder, model, trace, self.runs)
            one_med, one_best = wall_seconds(self.program, folder, model, first, self.runs)
            scale = 1e9 / (rows - 1)
            return "%.0f ns (best %.0f)" % ((full_med - one_med) * scale,
                                            (full_best - one_best) * scale)
        full = callgrind_instructions(self.program, folder, model, trace)
        one = callgrind_instructions(self.program, folder, model, first)
        return (full - one) / (rows - 1)


def show(case, formula, cost, reference):
    if isinstance(cost, float):
        ratio = ""
        if isinstance(reference, int):
            ratio = "%.2fx" % (cost / reference)
        print("%-16s %-48s %10.0f %10s %7s" % (case, formula, cost, reference, ratio),
              flush=True)
    else:
        print("%-16s %-48s %22s %10s" % (case, formula, cost, reference), flush=True)


def default_shared_folder():
    """../shared/bench next to the repository; for a linked worktree, next to its main checkout."""
    candidates = [REPO]
    try:
        common = subprocess.run(["git", "-C", REPO, "rev-parse", "--path-format=absolute",
                                 "--git-common-dir"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True).stdout.strip()
        if common:
            candidates.append(os.path.dirname(common))
    except OSError:
        pass
    for root in candidates:
        folder = os.path.join(os.path.dirname(root), "shared", "bench")
        if os.path.isdir(folder):
            return folder
    return os.path.join(os.path.dirname(REPO), "shared", "bench")


def main():
    default_shared = os.environ.get("PELIDOR_BENCH_SHARED") or default_shared_folder()
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--shared", default=default_shared, help="shared bench folder")
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder")
    p.add_argument("--only", default="", help="comma-separated case ids or name prefixes")
    p.add_argument("--rows", type=int, default=0, help="use only the first N rows of a trace")
    p.add_argument("--wall", action="store_true", help="wall time even with valgrind")
    p.add_argument("--runs", type=int, default=5, help="runs per wall-time figure")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    args.shared = os.path.abspath(args.shared)
    gen = os.path.join(args.shared, "gen_random_pq.py")
    dense = os.path.join(args.shared, "timescales-dense-100k")
    if not os.path.isfile(gen) or not os.path.isdir(dense):
        sys.exit("peers: no benchmark material in %s (use --shared or PELIDOR_BENCH_SHARED)"
                 % args.shared)
    runner = Runner(args)
    if not os.access(runner.program, os.X_OK):
        sys.exit("peers: %s is not built" % runner.program)
    only = [s for s in args.only.split(",") if s]

    def wanted(case):
        return not only or any(case == o or case.startswith(o) for o in only)

    unit = "ns/event" if runner.wall else "instr/event"
    print("cost per event (%s) against the reference figures" % unit)
    print("%-16s %-48s %10s %10s %7s" % ("case", "formula", "pelidor", "reference", "ratio"))

    random_trace = os.path.join(runner.work, "random_pq_1e5_1.csv")
    if any(wanted(c[0]) for c in SUITE_B) and not os.path.exists(random_trace):
        subprocess.run([sys.executable, gen, "1e5", "1", random_trace], check=True,
                       stdout=subprocess.DEVNULL)
    for case, formula, reference in SUITE_B:
        if not wanted(case):
            continue
        hazard = "'bool_cst' 0" if formula is None else "(%s) & ('bool_cst' 0)" % formula
        cost = runner.measure(case, ["p", "q"], hazard, random_trace)
        show(case, formula or "'bool_cst' 0", cost, reference)

    for name, pattern, references in TIMESCALES:
        for b, reference in zip(BOUNDS, references):
            case = "%s%d" % (name, b)
            if not wanted(case):
                continue
            trace = os.path.join(dense, case + ".csv")
            with open(trace) as f:
                props = f.readline().strip().split(",")[1:]
            formula = pattern.format(b=b, a=3 * b // 10)
            cost = runner.measure(case, props, "!(%s)" % formula, trace)
            show(case, formula, cost, reference)

    for name, source, pattern, reference in FUTURE:
        for b in BOUNDS:
            case = "%s%d" % (name, b)
            if not wanted(case):
                continue
            trace = os.path.join(runner.work, "%s%d-every-unit.csv" % (source, b))
            if not os.path.exists(trace):
                expand_trace(os.path.join(dense, "%s%d.csv" % (source, b)), trace)
            with open(trace) as f:
                props = f.readline().strip().split(",")[1:]
            formula = pattern.format(b=b, a=3 * b // 10)
            cost = runner.measure(case, props, "!(%s)" % formula, trace)
            show(case, formula, cost, reference)


if __name__ == "__main__":
    main()
