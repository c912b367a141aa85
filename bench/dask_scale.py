#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""How quobrel.dask scales: 200 ten-second recordings cleaned into an output
folder by a local Dask cluster of 1, 2 and 4 workers of one thread each, and
by the tool's own batch (quobrel -j N) on the same files in the same run.

    bench/dask_scale.py [--tool build/quobrel] [--library build/libquobrel-clean.so.0]
                        [--files 200] [--seconds 10] [--workers 1,2,4] [--folder DIR] [--repeats 3]

Prints files per second for each, the speed-up over one worker, and Dask's
rate over the tool's at the same count, each the fastest of --repeats
runs. The clusters are started and warmed
up (every worker has loaded the package) before their timing starts; the
tool's timing includes its start. The recordings (generated here: bursts of
noise shaped like speech, with a DC offset) go to DIR, by default a new
folder in /dev/shm, so that the figures show the work and not the disk; give
a folder on a disk to see the disk's share. Every output file is flushed to
its device by both. Timings on a shared machine vary; the ratios less.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path
from typing import Dict, List

import numpy

RATE = 44100
WARM_UP_FILES = 4


def make_recordings(folder: Path, count: int, seconds: float) -> List[Path]:
    frames = int(RATE * seconds)
    time_axis = numpy.arange(frames) / RATE
    paths = []
    for index in range(count):
        rng = numpy.random.default_rng(index)
        syllables = numpy.clip(numpy.sin(2 * numpy.pi * (2.5 + rng.random()) * time_axis), 0, None)
        tone = numpy.sin(2 * numpy.pi * (140 + 60 * rng.random()) * time_axis)
        voice = syllables[:, None] * (tone[:, None] * 1200 + rng.normal(0, 600, (frames, 2)))
        audio = numpy.clip(voice + rng.integers(-400, 400, 2), -32768, 32767).astype("<i2")
        path = folder / f"take{index:04}.wav"
        with wave.open(str(path), "wb") as out:
            out.setnchannels(2)
            out.setsampwidth(2)
            out.setframerate(RATE)
            out.writeframes(audio.tobytes())
        paths.append(path)
    return paths


def time_tool(tool: str, jobs: int, paths: List[Path], output: Path, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        shutil.rmtree(output, ignore_errors=True)
        started = time.perf_counter()
        subprocess.run([tool, "-j", str(jobs), "--output-dir", str(output), *map(str, paths)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        best = min(best, time.perf_counter() - started)
    return best


def time_dask(workers: int, paths: List[Path], output: Path, repeats: int) -> float:
    import distributed
    from quobrel.dask import clean_files, failures

    shutil.rmtree(output, ignore_errors=True)
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    with distributed.Client(cluster) as client:
        clean_files(paths[:WARM_UP_FILES * workers], output_dir=output, client=client, progress=False)
        best = float("inf")
        for _ in range(repeats):
            shutil.rmtree(output, ignore_errors=True)
            started = time.perf_counter()
            frame = clean_files(paths, output_dir=output, client=client, progress=False)
            best = min(best, time.perf_counter() - started)
            if not failures(frame).empty:
                raise SystemExit(f"dask_scale: files failed:\n{failures(frame)}")
    cluster.close()
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default="build/quobrel")
    parser.add_argument("--library", default=os.environ.get("QUOBREL_LIBRARY", "build/libquobrel-clean.so.0"))
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--folder")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each; the fastest counts")
    arguments = parser.parse_args()
    os.environ["QUOBREL_LIBRARY"] = os.path.abspath(arguments.library)
    counts = [int(count) for count in arguments.workers.split(",")]
    base = Path(arguments.folder) if arguments.folder else Path("/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir())
    folder = Path(tempfile.mkdtemp(prefix="quobrel-dask-scale-", dir=base))
    try:
        (folder / "in").mkdir()
        paths = make_recordings(folder / "in", arguments.files, arguments.seconds)
        megabytes = sum(p.stat().st_size for p in paths) / 1e6
        print(f"{len(paths)} recordings of {arguments.seconds:g} s ({megabytes:.0f} MB) in {folder}; "
              f"{os.cpu_count()} cores")
        rates: Dict[str, Dict[int, float]] = {"dask": {}, "tool": {}}
        for count in counts:
            rates["tool"][count] = len(paths) / time_tool(arguments.tool, count, paths, folder / "tool", arguments.repeats)
            rates["dask"][count] = len(paths) / time_dask(count, paths, folder / "dask", arguments.repeats)
        one = counts[0]
        print(f"{'workers':>7}  {'dask files/s':>12}  {'speed-up':>8}  {'tool -j files/s':>15}  {'speed-up':>8}  {'dask/tool':>9}")
        for count in counts:
            dask_rate, tool_rate = rates["dask"][count], rates["tool"][count]
            print(f"{count:>7}  {dask_rate:>12.1f}  {dask_rate / rates['dask'][one]:>8.2f}  {tool_rate:>15.1f}  "
                  f"{tool_rate / rates['tool'][one]:>8.2f}  {dask_rate / tool_rate:>9.2f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
