# SPDX-License-Identifier: MIT
"""python3 -m quobrel.dask: cleans recordings on a Dask cluster.

    python3 -m quobrel.dask --scheduler tcp://HOST:8786 (--in-place | --output-dir DIR) PATH...

Each PATH is a file, a folder (its .wav, .aif, .aiff, .aifc and .flac files,
all levels down) or a glob pattern (** for any depth), expanded here on the client; the workers must
see the same paths. Without --scheduler a local cluster of this machine does
the work, listening on the loopback address only (--host to choose another).
In an output folder an existing file is kept unless it is its source's own
cleaned copy (skipped as done); --overwrite replaces it. A progress bar goes to the standard error; the summary, and one
line per file that failed, to the standard output. Exit status 0 when every
file was cleaned or was cleaned already, 1 when one failed (or a pattern
matched nothing), 2 on a usage error. The same command run again after a
crash cleans what is left; the rest is "already cleaned".
"""

from __future__ import annotations

import argparse
import glob
import os
import sys
from typing import List, Optional, Tuple

EXIT_FAILED = 1
GLOB_CHARACTERS = frozenset("*?[")
RECORDING_SUFFIXES = (".wav", ".aif", ".aiff", ".aifc", ".flac")


def expand_paths(patterns: List[str]) -> Tuple[List[str], List[str]]:
    """The files the patterns name, in order, and the patterns that name none."""
    files: List[str] = []
    unmatched: List[str] = []
    for pattern in patterns:
        if GLOB_CHARACTERS & set(pattern):
            matches = sorted(glob.glob(pattern, recursive=True))
        elif os.path.isdir(pattern):
            matches = []
            for folder, subfolders, names in os.walk(pattern):
                subfolders.sort()
                matches += [os.path.join(folder, name) for name in sorted(names)
                            if name.lower().endswith(RECORDING_SUFFIXES) and not name.startswith(".")]
        else:
            matches = [pattern]
        matches = [path for path in matches if not os.path.isdir(path)]
        if not matches:
            unmatched.append(pattern)
        files += matches
    return files, unmatched


def summary(frame) -> str:
    counts = frame["status"].value_counts()
    cleaned = int(counts.get("done", 0))
    already = int(counts.get("already cleaned", 0))
    failed = len(frame) - cleaned - already
    return f"quobrel: {len(frame)} files: {cleaned} cleaned, {already} already cleaned, {failed} failed"


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m quobrel.dask",
                                     description="Clean up recordings on a Dask cluster.")
    parser.add_argument("paths", nargs="+", metavar="PATH")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="the scheduler, e.g. tcp://HOST:8786 "
                        "(default: a local cluster of this machine)")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--in-place", action="store_true", help="rewrite each file")
    where.add_argument("--output-dir", metavar="DIR", help="write cleaned copies under their own names to DIR")
    parser.add_argument("--retries", type=int, default=2, metavar="N",
                        help="further tries of a file that failed for want of memory (default 2)")
    parser.add_argument("--host", default=None, metavar="ADDRESS",
                        help="the address the local cluster listens on (default 127.0.0.1: this machine only)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace existing files in the output folder (default: keep them, "
                        "unless they are their source's own cleaned copy)")
    parser.add_argument("--raw", action="store_true", help="take each file as a raw image from byte 256")
    parser.add_argument("--again", action="store_true", help="clean files whose mark says they are cleaned")
    parser.add_argument("--csv", metavar="FILE", help="write the table of results to FILE")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    arguments = parser.parse_args(argv)

    from distributed import Client
    from quobrel.dask import LOOPBACK, clean_files, failures, local_cluster

    if arguments.scheduler and arguments.host:
        parser.error("--host is for the local cluster; a --scheduler's cluster listens where it was started")

    files, unmatched = expand_paths(arguments.paths)
    for pattern in unmatched:
        print(f"quobrel: no file matches {pattern}", file=sys.stderr)
    cluster = None if arguments.scheduler else local_cluster(arguments.host or LOOPBACK)
    with (Client(arguments.scheduler) if arguments.scheduler else Client(cluster)) as client:
        frame = clean_files(files, in_place=arguments.in_place, output_dir=arguments.output_dir,
                            client=client, retries=arguments.retries, raw=arguments.raw,
                            again=arguments.again, overwrite=arguments.overwrite,
                            progress=not arguments.no_progress)
    if cluster is not None:
        cluster.close()
    if arguments.csv:
        frame.to_csv(arguments.csv, index=False)
    print(summary(frame))
    failed = failures(frame)
    for row in failed.itertuples():
        print(f"quobrel: failed: {row.path}: {row.status}" + (f" ({row.message})" if row.message else ""))
    sys.stdout.flush()
    return EXIT_FAILED if len(failed) or unmatched else 0


if __name__ == "__main__":
    sys.exit(main())
