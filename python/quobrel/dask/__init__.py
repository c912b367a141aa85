# SPDX-License-Identifier: MIT
"""Cleaning many recordings on a Dask cluster, each exactly once.

    >>> from distributed import Client
    >>> from quobrel.dask import clean_files
    >>> frame = clean_files(paths, in_place=True, client=Client("tcp://host:8786"))
    >>> frame[frame.status != "done"]

One task per file, run by quobrel.clean_file on a worker: the workers must
see the files under the same paths as the client (shared storage) and have
the quobrel package and libquobrel-clean installed.

Memory: every worker gets a budget, the resource "quobrel_memory", of half
its memory limit (or of the machine's memory when it has no limit), unless
it was started with its own (dask worker --resources quobrel_memory=BYTES).
Each task asks for its recording's size plus a margin, so a worker holds at
once only as many recordings as fit its budget; a recording larger than
every budget runs alone on the worker with the largest.

Exactly once: a task whose worker dies is run again elsewhere by the
scheduler, and a task that fails for want of memory or because its file
changed is retried up to `retries` times. An in-place retry is harmless: the
library replaces a file only once its complete result is on the device, two
runs on a file take turns under its lock, and a finished file carries the
mark, so its retry answers "already cleaned". In an output folder the
library's default holds: an existing destination is kept, unless it is this
source's own cleaned copy, which counts as done ("already cleaned", its
message "already cleaned into DEST"), so a retry or a rerun skips the files
it finished; a file of another recording under that name is a row
"destination exists" (overwrite=True replaces it). A rerun after the client
itself was lost cleans what is left and finds the rest "already cleaned".
Files that still fail are rows of the result with their status, never
dropped.

Network: the local cluster that clean_files starts when it is given no
client (and the command line without --scheduler) binds the scheduler, the
workers, their nannies and every dashboard to the loopback address
127.0.0.1, so nothing of it is reachable from other machines; local_cluster
takes another host for a cluster that should be.
"""

from __future__ import annotations

import math
import os
import sys
import time
import uuid
from typing import Any, Callable, Dict, Iterable, List, Optional, TextIO, Union

import quobrel
from quobrel._report import RESULTS, Status

RESOURCE = "quobrel_memory"
MEMORY_SHARE = 0.5
# A file in hand costs its image and the library's working memory (the level
# search's index, at most about 4 % of the image, and fixed scratch areas).
IMAGE_MARGIN = 1.1
FIXED_COST = 4 << 20
COST_STEP = 1 << 20
# Failures worth another try on another worker.
TRANSIENT = frozenset({Status.NO_MEMORY, Status.CHANGED_WHILE_CLEANING})
SUCCEEDED = frozenset(status.label for status in RESULTS)
WORKER_LOST = "worker lost"
TASK_ERROR = "error"
NAME_TAKEN = "name taken"
FAILED_FUTURE = ("error", "cancelled")
COLUMNS = ["path", "status", "clipped_share", "seconds", "worker", "destination", "message"]
LOOPBACK = "127.0.0.1"
DASHBOARD_PORT = 8787

Row = Dict[str, Any]
PathLike = Union[str, "os.PathLike[str]"]

try:
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError:  # only clean_task is used without distributed
    WorkerPlugin = object  # type: ignore[misc,assignment]


def machine_memory() -> int:
    """The machine's physical memory in bytes."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return 1 << 30


class MemoryBudget(WorkerPlugin):  # type: ignore[misc,valid-type]
    """Gives each worker, now and joining later, its quobrel_memory budget."""

    name = "quobrel-memory-budget"

    def __init__(self, share: float = MEMORY_SHARE):
        self.share = share

    async def setup(self, worker: Any) -> None:
        if RESOURCE in worker.state.total_resources:
            return  # the worker's own --resources
        limit = worker.memory_manager.memory_limit or machine_memory()
        await worker.set_resources(**{RESOURCE: float(limit) * self.share})


def recording_cost(size: int) -> float:
    """The memory a task asks for to clean a file of size bytes, in whole
    steps of COST_STEP (so that files of about one size share one cost)."""
    return math.ceil((size * IMAGE_MARGIN + FIXED_COST) / COST_STEP) * COST_STEP


def _worker_address() -> str:
    try:
        from distributed import get_worker
        return str(get_worker().address)
    except (ImportError, ValueError):
        return ""


def _reason(error: quobrel.Error) -> str:
    """The system's reason or the refusal, in plain words ("" when none)."""
    if isinstance(error, quobrel.DestinationExistsError):
        return error.strerror or str(error)
    if error.report is not None and error.report.refusal:
        return error.report.refusal
    return os.strerror(error.system_error) if error.system_error else ""


def _done_message(report: quobrel.Report, destination: str) -> str:
    if report.destination_done:
        return f"already cleaned into {destination}"
    if report.copied:
        return "already cleaned; copied as it is"
    return ""


def clean_task(source: str, destination: str, raw: bool = False, again: bool = False,
               overwrite: bool = False) -> Row:
    """One file on a worker: its row of the result. Raises (so that Dask
    retries) only for a failure another try may mend."""
    started = time.perf_counter()
    try:
        report = quobrel.clean_file(source, destination, raw=raw, again=again, overwrite=overwrite)
        status, share = report.status.label, report.clipped_share
        message = _done_message(report, destination)
    except quobrel.Error as error:
        if error.status in TRANSIENT:
            raise
        status, share, message = error.status.label, math.nan, _reason(error)
    return {"path": source, "status": status, "clipped_share": share,
            "seconds": time.perf_counter() - started, "worker": _worker_address(),
            "destination": destination, "message": message}


def local_cluster(host: str = LOOPBACK, **keywords: Any) -> Any:
    """A LocalCluster of worker processes on this machine whose every port
    (the scheduler, the workers, their nannies, the dashboard and each
    worker's own web server) listens on host only. Other keywords go to
    LocalCluster. Without an address of its own a worker's web server
    listens on every address, whatever the cluster's host."""
    from distributed import LocalCluster

    keywords.setdefault("processes", True)
    keywords.setdefault("dashboard_address", f"{host}:{DASHBOARD_PORT}")
    keywords.setdefault("worker_dashboard_address", f"{host}:0")
    return LocalCluster(host=host, **keywords)


def failed_row(source: str, destination: str, status: str, message: str) -> Row:
    return {"path": source, "status": status, "clipped_share": math.nan, "seconds": math.nan,
            "worker": "", "destination": destination, "message": message}


class TextProgress:
    """A progress bar on a terminal, a line per tenth of the files elsewhere."""

    WIDTH = 30
    STEPS = 10

    def __init__(self, total: int, stream: TextIO = sys.stderr):
        self.total = total
        self.stream = stream
        self.terminal = stream.isatty()
        self.shown_step = -1

    def update(self, done: int, failed: int) -> None:
        if self.total == 0:
            return
        filled = self.WIDTH * done // self.total
        text = f"quobrel: [{'#' * filled}{'.' * (self.WIDTH - filled)}] {done}/{self.total} files, {failed} failed"
        if self.terminal:
            self.stream.write("\r" + text)
        else:
            step = self.STEPS * done // self.total
            if step == self.shown_step:
                return
            self.shown_step = step
            self.stream.write(text + "\n")
        self.stream.flush()

    def finish(self) -> None:
        if self.terminal and self.total:
            self.stream.write("\n")
            self.stream.flush()


def _plan(paths: Iterable[PathLike], in_place: bool, output_dir: Optional[PathLike]) -> List[Row]:
    """Each distinct source with its destination; a second source of the same
    name for one output folder gets a failed row of its own."""
    plan: List[Row] = []
    seen_sources = set()
    seen_names: Dict[str, str] = {}
    folder = os.path.abspath(os.fspath(output_dir)) if output_dir is not None else None
    for given in paths:
        source = os.path.abspath(os.fspath(given))
        try:
            info = os.stat(source)
            identity: Any = (info.st_dev, info.st_ino)
            size = info.st_size
        except OSError:
            identity, size = source, 0
        if identity in seen_sources:
            continue
        seen_sources.add(identity)
        if in_place:
            destination = source
        else:
            assert folder is not None
            name = os.path.basename(source)
            destination = os.path.join(folder, name)
            if name in seen_names:
                plan.append(failed_row(source, destination, NAME_TAKEN,
                                       f"{name} is already the name of {seen_names[name]} in {folder}"))
                continue
            seen_names[name] = source
        plan.append({"path": source, "destination": destination, "size": size})
    return plan


def _failure(entry: Row, future: Any) -> Row:
    """The row of a task that failed for good (after its retries, or its
    workers kept dying)."""
    from distributed import KilledWorker

    error = future.exception() if future.status == "error" else None
    if isinstance(error, quobrel.Error):
        status = error.status.label
    elif isinstance(error, KilledWorker):
        status = WORKER_LOST
    else:
        status = TASK_ERROR
    message = f"{type(error).__name__}: {error}" if error is not None else future.status
    return failed_row(entry["path"], entry["destination"], status, message)


def _budgets(client: Any) -> List[float]:
    client.wait_for_workers(1)
    workers = client.scheduler_info()["workers"].values()
    return [float(w.get("resources", {}).get(RESOURCE, 0)) for w in workers]


def clean_files(paths: Iterable[PathLike], *, in_place: bool = False, output_dir: Optional[PathLike] = None,
                client: Any = None, retries: int = 2, raw: bool = False, again: bool = False,
                overwrite: bool = False, progress: Optional[bool] = True, on_result: Optional[Callable[[Row], Any]] = None) -> "Any":
    """Cleans each file on the cluster, in place or into output_dir.

    client: a distributed.Client; None takes the current one, or starts a
    local cluster for this call, bound to the loopback address
    (local_cluster). retries: further tries of a file whose run failed for
    want of memory or because the file changed. raw, again and overwrite as
    for quobrel.clean_file: by default an existing file in output_dir is
    kept unless it is the source's own cleaned copy. progress: a progress bar on the standard error.
    on_result(row) is called on the client as each file's row comes in.

    Returns a pandas.DataFrame, one row per distinct file in the given order:
    path, status ("done", "already cleaned", "could not open", "too short",
    "refused format", "destination exists", ..., "worker lost" when its workers kept dying, "name
    taken" for a second file of one name in output_dir), clipped_share,
    seconds (the worker's time for it), worker, destination, message.
    """
    import pandas
    from distributed import as_completed, get_client

    if in_place == (output_dir is not None):
        raise ValueError("clean_files needs either in_place=True or output_dir")
    plan = _plan(paths, in_place, output_dir)
    if output_dir is not None:
        os.makedirs(output_dir, exist_ok=True)
    owned = None
    if client is None:
        try:
            client = get_client()
        except ValueError:
            from distributed import Client
            owned = Client(local_cluster())
            client = owned
    try:
        client.register_worker_plugin(MemoryBudget())
        budgets = _budgets(client)
        largest = max(budgets) if budgets and max(budgets) > 0 else math.inf
        rows: List[Optional[Row]] = [None] * len(plan)
        # Files of one cost go to the scheduler in one call (one message, and
        # Dask's per-call bookkeeping once).
        by_cost: Dict[float, List[int]] = {}
        for index, entry in enumerate(plan):
            if "status" in entry:
                rows[index] = entry
            else:
                by_cost.setdefault(min(recording_cost(entry["size"]), largest), []).append(index)
        futures = {}
        run = uuid.uuid4().hex[:8]
        for cost, indices in by_cost.items():
            submitted = client.map(clean_task, [plan[i]["path"] for i in indices],
                                   [plan[i]["destination"] for i in indices], [raw] * len(indices),
                                   [again] * len(indices), [overwrite] * len(indices), key=[f"quobrel-clean-{run}-{i}" for i in indices],
                                   resources={RESOURCE: cost}, retries=retries, pure=False)
            futures.update(zip(submitted, indices))
        bar = TextProgress(len(plan)) if progress else None
        done = len(plan) - len(futures)
        failed = done
        try:
            # Results are fetched as tasks end, all that ended at once in one
            # gather (a result left on a worker that dies would have to be
            # made again).
            # A task whose result is lost with its worker, before or during
            # the gather, is run again by the scheduler and waited for again;
            # only a task that failed for good becomes a row of its failure.
            completed = as_completed(list(futures))
            for batch in completed.batches():
                finished = {future.key: future for future in batch if future.status == "finished"}
                results = client.gather(finished, errors="skip") if finished else {}
                for future in batch:
                    row = results.get(future.key)
                    if row is None and future.status not in FAILED_FUTURE:
                        completed.add(future)
                        continue
                    index = futures.pop(future)
                    if row is None:
                        row = _failure(plan[index], future)
                    future.release()
                    rows[index] = row
                    done += 1
                    failed += row["status"] not in SUCCEEDED
                    if bar:
                        bar.update(done, failed)
                    if on_result:
                        on_result(row)
        finally:
            for future in futures:
                future.cancel()
            if bar:
                bar.finish()
    finally:
        if owned is not None:
            cluster = owned.cluster
            owned.close()
            cluster.close()
    return pandas.DataFrame([{column: row[column] for column in COLUMNS} for row in rows if row], columns=COLUMNS)


def failures(frame: Any) -> Any:
    """The rows of a clean_files result whose file was not cleaned."""
    return frame[~frame["status"].isin(SUCCEEDED)]


__all__ = ["LOOPBACK", "RESOURCE", "MemoryBudget", "clean_files", "clean_task", "failures", "local_cluster",
           "recording_cost"]
