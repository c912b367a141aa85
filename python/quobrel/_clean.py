# SPDX-License-Identifier: MIT
"""clean_file and clean_samples: the two calls into libquobrel-clean.

Each call builds its own options and report, so calls may run at the same
time on different threads (ctypes lets go of the interpreter lock while the
library works). Callbacks run on the calling thread, inside the call. An
exception raised by a callback stops the run where the library still can
(the progress callback answers "cancel"; nothing is written then) and is
raised again once the call has returned.
"""

from __future__ import annotations

import ctypes
import os
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Tuple, Union

from quobrel import _library
from quobrel._errors import error_for
from quobrel._report import RESULTS, MarkPlace, Report, Status

if TYPE_CHECKING:
    import numpy

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
LineCallback = Callable[[str], Any]
ProgressCallback = Callable[[float], Any]

MODE_WAV = 0
MODE_RAW = 1
CHANNELS_STEREO = 2


def library_version() -> str:
    """The version of the loaded libquobrel-clean ("0.41.0")."""
    return _library.load().quobrel_version().decode("ascii")


def library_version_number() -> int:
    """The same as a number, major * 10000 + minor * 100 + patch (4100)."""
    return int(_library.load().quobrel_version_number())


def status_text(status: Status) -> str:
    """The library's short English text for a status ("already cleaned")."""
    text = _library.load().quobrel_status_text(int(status))
    return text.decode("utf-8", "replace") if text else Status(status).label


def _encode_path(path: PathLike) -> bytes:
    """The path as the library takes it: UTF-8 bytes (names that are not
    valid UTF-8 keep their bytes through the file-system encoding)."""
    return os.fsencode(os.fspath(path))


class _Callbacks:
    """The ctypes callbacks of one call, and the first exception they met."""

    def __init__(self, on_line: Optional[LineCallback], on_progress: Optional[ProgressCallback]):
        self.failure: Optional[BaseException] = None
        self._on_line = on_line
        self._on_progress = on_progress
        # Kept here so that they live as long as the call.
        self.line = _library.LineFunction(self._line) if on_line else _library.LineFunction()
        wants_progress = on_progress is not None or on_line is not None
        self.progress = _library.ProgressFunction(self._progress) if wants_progress else _library.ProgressFunction()

    def _line(self, _context: Any, text: Any, length: int) -> None:
        if self.failure is not None or self._on_line is None:
            return
        try:
            self._on_line(ctypes.string_at(text, length).decode("utf-8", "replace"))
        except BaseException as failure:  # kept and raised after the call
            self.failure = failure

    def _progress(self, _context: Any, done: float) -> int:
        if self.failure is not None:
            return 1
        if self._on_progress is None:
            return 0
        try:
            return 1 if self._on_progress(done) else 0
        except BaseException as failure:
            self.failure = failure
            return 1


def _options(library: ctypes.CDLL, callbacks: _Callbacks, *, raw: bool = False, again: bool = False,
             mark: bool = True, overwrite: bool = False, dry_run: bool = False,
             backup: Optional[bytes] = None) -> _library.Options:
    options = _library.new_options()
    options.mode = MODE_RAW if raw else MODE_WAV
    options.mark = 1 if mark else 0
    options.again = 1 if again else 0
    options.on_line = callbacks.line
    options.on_progress = callbacks.progress
    options.existing = _library.EXISTING_REPLACE if overwrite else _library.EXISTING_KEEP
    options.dry_run = 1 if dry_run else 0
    options.backup_suffix = backup
    return options


# Report fields that are flags, texts or of their own type rather than counts.
_FLAGS = ("marked", "owner_not_kept", "attributes_not_copied", "rollback_pending", "no_rollback_folder",
          "copied", "destination_done", "backup_made", "backup_exists", "converted")
_TEXTS = ("refusal", "no_mark_reason", "route", "appended_kept")
# Per-channel figures: a place per channel the library may report.
_CHANNEL_FIGURES = ("channel_amplitude", "channel_bias", "channel_peak", "channel_upper", "channel_lower",
                    "channel_gain", "channel_clipped")
_SPECIAL = frozenset(("size", "gain_left", "gain_right", "mark_place") + _FLAGS + _TEXTS + _CHANNEL_FIGURES)


def _text(field: Any) -> str:
    return bytes(field).split(b"\0", 1)[0].decode("utf-8", "replace")


def _report(raw_report: _library.RawReport, status: int, dry_run: bool = False) -> Report:
    counts = {name: int(getattr(raw_report, name)) for name, _ in _library.RawReport._fields_
              if name not in _SPECIAL}
    flags = {name: bool(getattr(raw_report, name)) for name in _FLAGS}
    texts = {name: _text(getattr(raw_report, name)) for name in _TEXTS}
    channels = min(int(raw_report.channel_count), _library.MOST_CHANNELS)
    figures = {name: tuple(getattr(raw_report, name)[:channels]) for name in _CHANNEL_FIGURES}
    try:
        named = Status(status)
    except ValueError:
        named = Status.BAD_ARGUMENT
    try:
        place = MarkPlace(raw_report.mark_place)
    except ValueError:
        place = MarkPlace.NONE
    return Report(status=named, gain_left=float(raw_report.gain_left), gain_right=float(raw_report.gain_right),
                  mark_place=place, dry_run=dry_run, **flags, **texts, **figures, **counts)


def _finish(status: int, raw_report: _library.RawReport, callbacks: _Callbacks, path: Optional[str],
            dry_run: bool = False, source: Optional[str] = None) -> Report:
    report = _report(raw_report, status, dry_run)
    if callbacks.failure is not None:
        raise callbacks.failure
    if report.status not in RESULTS:
        raise error_for(report.status, report, path, status_text(report.status), source)
    return report


def _backup_suffix(backup: Optional[str]) -> Optional[bytes]:
    if backup is None:
        return None
    if not isinstance(backup, str) or backup == "" or "\0" in backup or os.sep in backup:
        raise ValueError(f"backup takes a suffix such as '~' or '.orig', not {backup!r}")
    return backup.encode("utf-8")


def clean_file(source: PathLike, destination: Optional[PathLike] = None, *, raw: bool = False,
               again: bool = False, mark: bool = True, overwrite: bool = False, dry_run: bool = False,
               backup: Optional[str] = None, on_line: Optional[LineCallback] = None,
               on_progress: Optional[ProgressCallback] = None) -> Report:
    """Cleans the recording at source and writes it to destination.

    Without destination the source is rewritten in place; the file then
    holds either its old bytes or the complete result, never a mix, and two
    calls on the same file (from any process) take turns.

    A separate destination that exists already is kept (DestinationExistsError)
    unless it is this source's own cleaned copy, which counts as done
    (Status.ALREADY_CLEANED with destination_done; again=True writes it
    anew). overwrite=True replaces any existing destination. An
    already-cleaned source with a separate destination is copied there as it
    is (Status.ALREADY_CLEANED with copied).

    raw: take the whole file as one image from byte 256, as the classic
    engine does, instead of the WAV data chunk. again: clean a file even if
    its mark says it is cleaned already. mark: mark the result, so that a
    later call on it answers "already cleaned" (WAV mode only). dry_run: run
    the whole chain and fill the report, but write nothing (no file, no
    mark); the status and exceptions are those of a real call. backup: a
    suffix ("~", ".orig"): the destination's old content is kept under its
    name plus the suffix (a hard link where the route allows, else a copy);
    a file already of that name is kept (DestinationExistsError) unless
    overwrite=True. on_line(text) receives each of the run's lines;
    on_progress(done), with done from 0.0 to 1.0, may return True to cancel
    the run.

    Returns the Report; its status is Status.DONE, or Status.ALREADY_CLEANED
    when the file's mark matches its audio. Every other outcome raises a
    quobrel.Error subclass (CouldNotOpenError, which is also
    FileNotFoundError for a missing file, CouldNotWriteError,
    DestinationExistsError, also FileExistsError, TooShortError,
    RefusedFormatError, ...).
    """
    library = _library.load()
    source_bytes = _encode_path(source)
    destination_bytes = source_bytes if destination is None else _encode_path(destination)
    suffix = _backup_suffix(backup)
    callbacks = _Callbacks(on_line, on_progress)
    options = _options(library, callbacks, raw=raw, again=again, mark=mark, overwrite=overwrite,
                       dry_run=dry_run, backup=suffix)
    raw_report = _library.new_report()
    status = library.quobrel_clean_file(source_bytes, destination_bytes, ctypes.byref(options),
                                        ctypes.byref(raw_report))
    failed_path = os.fsdecode(source_bytes)
    if status == Status.COULD_NOT_WRITE:
        failed_path = os.fsdecode(destination_bytes)
    elif status == Status.DESTINATION_EXISTS:
        taken = destination_bytes + suffix if raw_report.backup_exists and suffix else destination_bytes
        failed_path = os.fsdecode(taken)
    return _finish(status, raw_report, callbacks, failed_path, dry_run, os.fsdecode(source_bytes))


def clean_samples(array: "numpy.ndarray", *, copy: bool = True) -> Tuple["numpy.ndarray", Report]:
    """Cleans 16-bit samples: the same audio as clean_file on a WAV holding them.

    array: numpy int16, shape (n,) for mono or (n, 2) for interleaved
    stereo (any strides and byte order). With copy=True (the default) the
    array is left alone and a new C-contiguous array is returned; with
    copy=False the array itself is cleaned and returned (it must be
    writeable; one that is not C-contiguous in native byte order is
    cleaned through a contiguous copy and written back). On failure a
    quobrel.Error is raised and the array is unchanged.
    """
    import numpy

    if not isinstance(array, numpy.ndarray):
        raise TypeError(f"clean_samples takes a numpy.ndarray, not {type(array).__name__}")
    if array.dtype.kind != "i" or array.dtype.itemsize != 2:
        raise TypeError(f"clean_samples takes int16 samples, not {array.dtype}")
    if array.ndim == 1:
        channels = 1
    elif array.ndim == 2 and array.shape[1] in (1, CHANNELS_STEREO):
        channels = array.shape[1]
    else:
        raise ValueError(f"clean_samples takes shape (n,) or (n, 2), not {array.shape}")
    if not copy and not array.flags.writeable:
        raise ValueError("clean_samples(copy=False) needs a writeable array")
    native = numpy.dtype(numpy.int16)
    direct = not copy and array.flags.c_contiguous and array.dtype == native
    work = array if direct else numpy.array(array, dtype=native, order="C", copy=True)
    library = _library.load()
    callbacks = _Callbacks(None, None)
    options = _options(library, callbacks)
    raw_report = _library.new_report()
    frames = array.shape[0]
    status = library.quobrel_clean_pcm16(work.ctypes.data_as(ctypes.c_void_p), frames, channels,
                                         ctypes.byref(options), ctypes.byref(raw_report))
    report = _finish(status, raw_report, callbacks, None)
    if copy or direct:
        return work, report
    array[...] = work
    return array, report


__all__: List[str] = ["clean_file", "clean_samples", "library_version", "library_version_number", "status_text"]
