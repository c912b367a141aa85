# SPDX-License-Identifier: MIT
"""The exceptions a failed clean-up raises.

Every failure is a quobrel.Error carrying the status, the system's error
number (0 when the failure had none) and the report. Failures of the file
system are also OSError, with errno, strerror and filename set, and with
Python's own subclass for the error number mixed in: a missing source is
both a quobrel.CouldNotOpenError and a FileNotFoundError, a destination in
a read-only folder both a quobrel.CouldNotWriteError and a PermissionError,
a destination kept because it is another recording both a
quobrel.DestinationExistsError and a FileExistsError. "Already cleaned" is a
result, never an error.
"""

from __future__ import annotations

import errno
import os
from typing import Dict, Optional, Tuple, Type

from quobrel._report import Report, Status


class Error(Exception):
    """A clean-up that failed; status, system_error and report say how."""

    status: Status
    system_error: int
    report: Optional[Report]
    path: Optional[str]

    def _attach(self, status: Status, report: Optional[Report], path: Optional[str]) -> None:
        self.status = status
        self.system_error = report.system_error if report else 0
        self.report = report
        self.path = path

    def __reduce__(self):  # type: ignore[override]
        # The classes mixed with an OSError subclass are made at run time;
        # a copy in another process (a Dask worker's result) is rebuilt
        # from the named class and the error number.
        base = next(c for c in type(self).__mro__ if c in _NAMED)
        filename = getattr(self, "filename", None)
        return (_restore, (base, self.args, filename, dict(self.__dict__)))


class CouldNotOpenError(Error, OSError):
    """The source could not be opened or read."""


class TooShortError(Error, ValueError):
    """The recording's image is below 20000 bytes."""


class NoMemoryError(Error, MemoryError):
    """The image could not be allocated."""


class CouldNotWriteError(Error, OSError):
    """The destination could not be written; it is as it was."""


class RefusedFormatError(Error, ValueError):
    """Not 16-bit PCM with one or two channels; refusal says what it is."""

    @property
    def refusal(self) -> str:
        return self.report.refusal if self.report else ""


class ChangedWhileCleaningError(Error, OSError):
    """The source changed during the run; nothing was replaced."""


class CancelledError(Error):
    """The progress callback asked to stop; nothing was written."""


class BadArgumentError(Error, ValueError):
    """The library refused an argument."""


class DestinationExistsError(Error, FileExistsError):
    """The separate destination (or the backup's name) is taken by a file
    that is not this source's cleaned copy; nothing was written. filename
    names the file that was kept; overwrite=True replaces it."""

    @property
    def backup(self) -> bool:
        """True when it was the backup's name that was taken."""
        return bool(self.report and self.report.backup_exists)


class RefusedLossyError(Error, ValueError):
    """A compressed source (MP3, M4A/AAC, Opus...) with no separate
    destination: it is never rewritten in place, since that would encode it
    again. refusal says how to clean it into a new file (clean_file(source,
    "memo.wav"))."""

    @property
    def refusal(self) -> str:
        return self.report.refusal if self.report else ""


ERROR_CLASSES: Dict[Status, Type[Error]] = {
    Status.COULD_NOT_OPEN: CouldNotOpenError,
    Status.TOO_SHORT: TooShortError,
    Status.NO_MEMORY: NoMemoryError,
    Status.COULD_NOT_WRITE: CouldNotWriteError,
    Status.REFUSED_FORMAT: RefusedFormatError,
    Status.CHANGED_WHILE_CLEANING: ChangedWhileCleaningError,
    Status.CANCELLED: CancelledError,
    Status.BAD_ARGUMENT: BadArgumentError,
    Status.DESTINATION_EXISTS: DestinationExistsError,
    Status.REFUSED_LOSSY: RefusedLossyError,
}

_NAMED = frozenset(ERROR_CLASSES.values()) | {Error}

_mixed: Dict[Tuple[Type[Error], Type[OSError]], Type[Error]] = {}


def _with_errno_class(base: Type[Error], number: int) -> Type[Error]:
    """base mixed with Python's OSError subclass for number, if it has one."""
    specific = type(OSError(number, ""))
    if specific is OSError or not issubclass(base, OSError) or issubclass(base, specific):
        return base
    key = (base, specific)
    if key not in _mixed:
        _mixed[key] = type(base.__name__, (base, specific), {"__module__": base.__module__})
    return _mixed[key]


def _taken_message(report: Optional[Report], path: Optional[str], source: Optional[str]) -> str:
    """What a kept destination means for the caller, in plain words."""
    if report is not None and report.backup_exists:
        return (f"the backup's name {path} is taken; nothing was written "
                "(overwrite=True replaces it, or choose another backup suffix)")
    of = f" of {source}" if source else ""
    return (f"{path} exists and is not a cleaned copy{of}; nothing was written "
            "(overwrite=True replaces it)")


def error_for(status: Status, report: Optional[Report], path: Optional[str], text: str,
              source: Optional[str] = None) -> Error:
    """The exception for a failed call on path (None for a buffer); source
    names the recording when path is its destination."""
    base = ERROR_CLASSES.get(status, Error)
    number = report.system_error if report else 0
    message = text
    if status == Status.REFUSED_FORMAT and report and report.refusal:
        message = f"{text}: {report.refusal}"
    if status == Status.REFUSED_LOSSY and report and report.refusal:
        message = report.refusal
    if status == Status.DESTINATION_EXISTS:
        number = number or errno.EEXIST
        message = _taken_message(report, path, source)
        error: Error = base(number, message, path)
    elif issubclass(base, OSError) and number:
        error = _with_errno_class(base, number)(number, f"{message} ({os.strerror(number)})", path)
    elif path is not None:
        error = base(f"{path}: {message}")
    else:
        error = base(message)
    error._attach(status, report, path)
    return error


def _restore(base: Type[Error], args: tuple, filename: Optional[str], state: dict) -> Error:
    number = args[0] if issubclass(base, OSError) and len(args) >= 2 and isinstance(args[0], int) else 0
    cls = _with_errno_class(base, number) if number else base
    error = cls(*args, filename) if number and filename is not None else cls(*args)
    error.__dict__.update(state)
    return error
