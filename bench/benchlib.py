"""Shared by the run scripts: alternate both sides, time whole processes, report medians and the ratio.

The ratio is ours / reference, the median of the per-pair ratios of alternating runs, so a slower side
of ours can only make it larger, and load that falls on one pair falls on both of its members alike.
"""
import os
import resource
import statistics
import subprocess
import sys
import time

MIN_RUNS = 5


def runs_from(argv, index, default=MIN_RUNS):
    """The number of alternating runs asked for on the command line; fewer than MIN_RUNS is refused."""
    try:
        runs = int(argv[index]) if len(argv) > index else default
    except ValueError:
        sys.exit(f"the number of runs must be a whole number, not {argv[index]!r}")
    if runs < MIN_RUNS:
        sys.exit(f"at least {MIN_RUNS} alternating runs are needed for a median, not {runs}")
    return runs


def _children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class Sample:
    """One process run: wall and CPU seconds (user + system, all of its threads) and its completed process."""

    def __init__(self, wall, cpu, done):
        self.wall, self.cpu, self.done = wall, cpu, done


def measured_process(command, **kwargs):
    """Runs a command from exec to exit and returns its Sample. Only one child runs at a time here, so the
    growth of the children's CPU time is this command's."""
    cpu = _children_cpu()
    start = time.monotonic()
    done = subprocess.run(command, check=True, capture_output=True, **kwargs)
    wall = time.monotonic() - start
    return Sample(wall, _children_cpu() - cpu, done)


def timed_process(command, **kwargs):
    """Runs a command from exec to exit and returns (wall seconds, completed process)."""
    sample = measured_process(command, **kwargs)
    return sample.wall, sample.done


def synced(sample, path):
    """The sample with the flush of `path` to disk added (coreutils sync, which fsyncs the file): for a
    reference tool that leaves its output in the page cache where ours makes it durable before it returns."""
    flushed = measured_process(["sync", "--data", path])
    return Sample(sample.wall + flushed.wall, sample.cpu + flushed.cpu, sample.done)


def net_process(command, empty, sync_path=None, **kwargs):
    """Runs `empty` (the same program doing no work: its start-up and exit), then `command`, and returns
    (net Sample, empty Sample), net being the command's wall and CPU less the empty run's. With `sync_path`,
    the flush of that output file to disk is part of the command."""
    idle = measured_process(empty)
    full = measured_process(command, **kwargs)
    if sync_path is not None:
        full = synced(full, sync_path)
    return Sample(full.wall - idle.wall, full.cpu - idle.cpu, full.done), idle


def alternate(runs, ours, reference):
    """Calls ours() and reference() in turn `runs` times (the first side switching every run); each returns
    seconds (or any measure). Returns the two lists, in pair order."""
    mine, theirs = [], []
    for i in range(runs):
        if i % 2 == 0:
            mine.append(ours())
            theirs.append(reference())
        else:
            theirs.append(reference())
            mine.append(ours())
    return mine, theirs


def pair_ratio(ours, reference):
    return statistics.median(a / b for a, b in zip(ours, reference))


def report(ours_label, ours, reference_label, reference, unit="s", fmt="{:.3f}"):
    """Prints both sides' samples and medians, then "ratio: R" (median of per-pair ratios)."""
    width = max(len(ours_label), len(reference_label)) + 1
    for label, values in ((ours_label, ours), (reference_label, reference)):
        samples = " ".join(fmt.format(v) for v in values)
        print(f"{label + ':':<{width}} {samples}  median {fmt.format(statistics.median(values))} {unit}")
    ratio = pair_ratio(ours, reference)
    print(f"ratio: {ratio:.3f}")
    return ratio


def report_net(ours_label, ours, reference_label, reference):
    """For lists of (net Sample, empty Sample) pairs from net_process: prints each side's wall and CPU
    figures, the share of start-up in its whole run, the CPU ratio, and last "ratio: R" over net wall time."""
    width = max(len(ours_label), len(reference_label)) + 1
    for label, runs in ((ours_label, ours), (reference_label, reference)):
        net = [n.wall for n, _ in runs]
        cpu = [n.cpu for n, _ in runs]
        empty = [e.wall for _, e in runs]
        share = statistics.median(e.wall / (e.wall + n.wall) for n, e in runs)
        print(f"{label + ':':<{width}} wall less start-up " + " ".join(f"{v:.3f}" for v in net)
              + f"  median {statistics.median(net):.3f} s")
        print(f"{'':<{width}} CPU less start-up  " + " ".join(f"{v:.3f}" for v in cpu)
              + f"  median {statistics.median(cpu):.3f} s")
        print(f"{'':<{width}} empty start-up median {statistics.median(empty) * 1000:.1f} ms"
              f" ({share * 100:.1f} % of a whole run, subtracted)")
    cpu_ratio = pair_ratio([n.cpu for n, _ in ours], [n.cpu for n, _ in reference])
    print(f"cpu ratio: {cpu_ratio:.3f}")
    ratio = pair_ratio([n.wall for n, _ in ours], [n.wall for n, _ in reference])
    print(f"ratio: {ratio:.3f}")
    return ratio


def check_equal(what, ours, reference):
    """Prints the equality check of both sides' outputs; stops the benchmark when they differ."""
    if ours != reference:
        print(f"outputs equal ({what}): NO\n  ours:      {ours}\n  reference: {reference}")
        sys.exit(1)
    print(f"outputs equal ({what}): yes")


class EveryRun:
    """Checks every run's output: each must equal the first output of either side, so a run that differs
    stops the benchmark at once."""

    def __init__(self, what):
        self.what, self.first, self.runs = what, None, 0

    def check(self, side, output):
        self.runs += 1
        if self.first is None:
            self.first = (side, output)
            return
        if output != self.first[1]:
            print(f"outputs equal ({self.what}): NO in run {self.runs}\n  {self.first[0]}: {self.first[1]}\n"
                  f"  {side}: {output}")
            sys.exit(1)

    def report(self):
        print(f"outputs equal ({self.what}, every run of both sides): yes")


def fixture_folder(build_dir):
    folder = os.path.join(build_dir, "bench-fixtures")
    os.makedirs(folder, exist_ok=True)
    return folder


def stream_hashes(path, streams=None):
    """SHA-256 of every stream's packets in a media file, read by ffmpeg without decoding."""
    command = ["ffmpeg", "-v", "error", "-i", path, "-map", "0"]
    command += ["-c", "copy", "-f", "streamhash", "-hash", "sha256", "-"]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    if streams is not None:
        out = [line for line in out if line.split(",")[0] in streams]
    return out
