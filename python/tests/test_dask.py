# SPDX-License-Identifier: MIT
"""quobrel.dask under failure: 100 recordings cleaned in place while a worker
process is killed, on a LocalCluster of four worker processes and on a real
`dask scheduler` with two `dask worker` processes on loopback ports (through
the command line, whose own client is then killed and the command rerun).
Every file must end byte-identical to one clean run through the binding
(a file cleaned twice would differ), and the frame must list every file."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List

import pytest

distributed = pytest.importorskip("distributed")
import cloudpickle  # noqa: E402

import quobrel  # noqa: E402
from quobrel.dask import MEMORY_SHARE, RESOURCE, clean_files, failures  # noqa: E402
from recordings import samples, write_wav  # noqa: E402

FILES = 100
FRAMES = 40000          # 160 KB a recording
LOOPBACK = "127.0.0.1"
KILL_AFTER = 20         # results in before a worker is killed
WAIT_SECONDS = 60


@pytest.fixture(scope="module")
def originals(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("originals")
    for index in range(FILES):
        write_wav(folder / f"take{index:03}.wav", samples(FRAMES, seed=100 + index))
    return folder


@pytest.fixture(scope="module")
def references(originals, tmp_path_factory) -> Dict[str, bytes]:
    """Each recording cleaned once through the binding."""
    folder = tmp_path_factory.mktemp("references")
    result = {}
    for source in sorted(originals.iterdir()):
        quobrel.clean_file(source, folder / source.name)
        result[source.name] = (folder / source.name).read_bytes()
    return result


def fresh_copies(originals: Path, folder: Path) -> List[Path]:
    folder.mkdir()
    return [Path(shutil.copy(source, folder / source.name)) for source in sorted(originals.iterdir())]


def recordings_in(folder: Path) -> Dict[str, bytes]:
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.suffix == ".wav"}


def check_every_file_once(folder: Path, references: Dict[str, bytes]) -> None:
    cleaned = recordings_in(folder)
    assert sorted(cleaned) == sorted(references)
    wrong = [name for name in cleaned if cleaned[name] != references[name]]
    assert not wrong, f"not equal to one clean run: {wrong}"


class AttemptLog(distributed.WorkerPlugin):
    """Appends the key of every task a worker starts to one file."""

    name = "quobrel-test-attempt-log"

    def __init__(self, path: str):
        self.path = path

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing":
            with open(self.path, "a") as log:
                log.write(f"{key}\n")


cloudpickle.register_pickle_by_value(sys.modules[__name__])


def rerun_tasks(log: Path) -> int:
    """Tasks started more than once."""
    keys = log.read_text().split() if log.exists() else []
    return sum(keys.count(key) > 1 for key in set(keys))


@pytest.fixture(scope="module")
def local_client():
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                       host=LOOPBACK, dashboard_address=None)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def test_local_cluster_survives_a_killed_worker(local_client, originals, references, tmp_path):
    paths = fresh_copies(originals, tmp_path / "in-place")
    pids = local_client.run(os.getpid)
    victim_pid = sorted(pids.values())[0]
    log = tmp_path / "attempts.log"
    local_client.register_worker_plugin(AttemptLog(str(log)))
    seen: List[dict] = []

    def kill_one_worker(row):
        seen.append(row)
        if len(seen) == KILL_AFTER:
            os.kill(victim_pid, signal.SIGKILL)

    frame = clean_files(paths, in_place=True, client=local_client, on_result=kill_one_worker, progress=False)
    assert len(seen) >= KILL_AFTER, "the worker was killed mid-run"
    assert sorted(frame["path"]) == sorted(str(p) for p in paths)
    assert failures(frame).empty, failures(frame).to_string()
    check_every_file_once(tmp_path / "in-place", references)
    statuses = frame["status"].value_counts().to_dict()
    local_client.unregister_worker_plugin(AttemptLog.name)
    print(f"\nkilled worker: {FILES} files, {rerun_tasks(log)} tasks run again, "
          f"statuses {statuses}, files cleaned twice: none")


def test_output_folder_written_twice_holds_the_same_bytes(local_client, originals, references, tmp_path):
    sources = sorted(originals.iterdir())
    # The second run finds its own outputs and leaves them as they are.
    for expected in ("done", "already cleaned"):
        frame = clean_files(sources, output_dir=tmp_path / "out", client=local_client, progress=False)
        assert (frame["status"] == expected).all(), frame["status"].to_string()
        check_every_file_once(tmp_path / "out", references)
    assert recordings_in(originals).keys() == references.keys()


def test_failing_files_are_listed(local_client, originals, tmp_path):
    short = write_wav(tmp_path / "short.wav", samples(4000))
    good = shutil.copy(sorted(originals.iterdir())[0], tmp_path / "good.wav")
    frame = clean_files([good, short, tmp_path / "missing.wav", good], in_place=True, client=local_client,
                        progress=False)
    assert list(frame["status"]) == ["done", "too short", "could not open"]
    assert list(failures(frame)["path"]) == [str(short), str(tmp_path / "missing.wav")]
    assert frame["worker"].str.startswith("tcp://").all()


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def start(arguments: List[str]) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", *arguments], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture(scope="module")
def real_scheduler():
    address = f"tcp://{LOOPBACK}:{free_port()}"
    scheduler = start(["distributed.cli.dask_scheduler", "--host", LOOPBACK, "--port", address.rsplit(":", 1)[1],
                       "--no-dashboard"])
    workers = [start(["distributed.cli.dask_worker", address, "--host", LOOPBACK, "--nthreads", "1",
                      "--no-dashboard", "--memory-limit", "1GB"]) for _ in range(2)]
    try:
        with distributed.Client(address, timeout=WAIT_SECONDS) as client:
            client.wait_for_workers(2, timeout=WAIT_SECONDS)
        yield address
    finally:
        for process in workers + [scheduler]:
            stop(process)


def command(address: str, folder: Path) -> List[str]:
    return [sys.executable, "-m", "quobrel.dask", "--scheduler", address, "--in-place", "--no-progress",
            str(folder / "*.wav")]


def wait_until_changed(paths: List[Path], count: int, process: subprocess.Popen) -> int:
    """Waits until count files were replaced (new inode) and returns how many were."""
    inodes = {p: p.stat().st_ino for p in paths}
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        changed = sum(p.stat().st_ino != inodes[p] for p in paths)
        if changed >= count:
            return changed
        time.sleep(0.002)
    return sum(p.stat().st_ino != inodes[p] for p in paths)


def test_real_scheduler_killed_worker_and_killed_client(real_scheduler, originals, references, tmp_path):
    # A worker process killed mid-run: the command still cleans every file.
    folder = tmp_path / "killed-worker"
    paths = fresh_copies(originals, folder)
    with distributed.Client(real_scheduler) as client:
        victim_pid = sorted(client.run(os.getpid).values())[0]
    run = subprocess.Popen(command(real_scheduler, folder), stdout=subprocess.PIPE, text=True)
    changed = wait_until_changed(paths, KILL_AFTER, run)
    os.kill(victim_pid, signal.SIGKILL)
    output, _ = run.communicate(timeout=WAIT_SECONDS)
    assert changed < FILES, "the worker was killed mid-run"
    assert run.returncode == 0, output
    assert f"quobrel: {FILES} files:" in output and "0 failed" in output
    check_every_file_once(folder, references)

    # The client killed mid-run: the same command again finishes the rest.
    folder = tmp_path / "killed-client"
    paths = fresh_copies(originals, folder)
    run = subprocess.Popen(command(real_scheduler, folder), stdout=subprocess.PIPE, text=True)
    changed = wait_until_changed(paths, KILL_AFTER, run)
    run.kill()
    run.communicate()
    assert changed < FILES, "the client was killed mid-run"
    rerun = subprocess.run(command(real_scheduler, folder), stdout=subprocess.PIPE, text=True,
                           timeout=WAIT_SECONDS)
    assert rerun.returncode == 0, rerun.stdout
    summary = rerun.stdout.splitlines()[0]
    already = int(summary.split(" cleaned, ")[1].split(" already")[0])
    assert already >= changed, summary
    check_every_file_once(folder, references)
    print(f"\nreal scheduler: {FILES} files; rerun after the client was killed: {summary}")


def test_every_worker_gets_a_memory_budget(local_client, originals):
    clean_files([], in_place=True, client=local_client, progress=False)
    workers = local_client.scheduler_info()["workers"].values()
    assert all(w["resources"][RESOURCE] == w["memory_limit"] * MEMORY_SHARE for w in workers)


def test_a_recording_beyond_every_budget_still_runs(originals, references, tmp_path):
    # The worker's own budget (kept as given) is below one recording's cost.
    budget = 1000.0
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address=None, resources={RESOURCE: budget}) as cluster, \
            distributed.Client(cluster) as client:
        sources = sorted(originals.iterdir())[:3]
        frame = clean_files(sources, output_dir=tmp_path, client=client, progress=False)
        assert (frame["status"] == "done").all()
        assert [w["resources"][RESOURCE] for w in client.scheduler_info()["workers"].values()] == [budget]
    for source in sources:
        assert (tmp_path / source.name).read_bytes() == references[source.name]
