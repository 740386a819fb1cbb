"""Shared by the run scripts: alternate both sides, time whole processes, report medians and the ratio.

The ratio is ours / reference, the median of the per-pair ratios of alternating runs, so a slower side
of ours can only make it larger, and load that falls on one pair falls on both of its members alike.
"""
import os
import statistics
import subprocess
import sys
import time

MIN_RUNS = 5


def runs_from(argv, index, default=MIN_RUNS):
    """The number of alternating runs asked for on the command line, never fewer than MIN_RUNS."""
    runs = int(argv[index]) if len(argv) > index else default
    return max(runs, MIN_RUNS)


def timed_process(command, **kwargs):
    """Runs a command from exec to exit and returns (wall seconds, completed process)."""
    start = time.monotonic()
    done = subprocess.run(command, check=True, capture_output=True, **kwargs)
    return time.monotonic() - start, done


def alternate(runs, ours, reference):
    """Calls ours() and reference() in turn `runs` times (the first side switching every run); each returns
    seconds. Returns the two lists of seconds, in pair order."""
    mine, theirs = [], []
    for i in range(runs):
        if i % 2 == 0:
            mine.append(ours())
            theirs.append(reference())
        else:
            theirs.append(reference())
            mine.append(ours())
    return mine, theirs


def report(ours_label, ours, reference_label, reference, unit="s", fmt="{:.3f}"):
    """Prints both sides' samples and medians, then "ratio: R" (median of per-pair ratios)."""
    width = max(len(ours_label), len(reference_label)) + 1
    for label, values in ((ours_label, ours), (reference_label, reference)):
        samples = " ".join(fmt.format(v) for v in values)
        print(f"{label + ':':<{width}} {samples}  median {fmt.format(statistics.median(values))} {unit}")
    ratio = statistics.median(a / b for a, b in zip(ours, reference))
    print(f"ratio: {ratio:.3f}")
    return ratio


def check_equal(what, ours, reference):
    """Prints the equality check of both sides' outputs; stops the benchmark when they differ."""
    if ours != reference:
        print(f"outputs equal ({what}): NO\n  ours:      {ours}\n  reference: {reference}")
        sys.exit(1)
    print(f"outputs equal ({what}): yes")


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
