# SPDX-License-Identifier: MIT
"""Quobrel from Python: clean up voice recordings with libquobrel-clean.

    >>> import quobrel
    >>> report = quobrel.clean_file("memo.wav")          # in place
    >>> report.status, report.clipped_share
    (<Status.DONE: 0>, 0.0012)
    >>> quobrel.clean_file("memo.wav").status             # the mark remembers
    <Status.ALREADY_CLEANED: 1>
    >>> cleaned, report = quobrel.clean_samples(samples)  # numpy int16, (n,) or (n, 2)

A thin ctypes binding: every call goes through the library's C interface
(quobrel/clean.h), found installed or through QUOBREL_LIBRARY. Failures
raise quobrel.Error subclasses; quobrel.dask cleans many files on a Dask
cluster.
"""

from quobrel._clean import clean_file, clean_samples, library_version, library_version_number, status_text
from quobrel._errors import (
    BadArgumentError,
    CancelledError,
    ChangedWhileCleaningError,
    CouldNotOpenError,
    CouldNotWriteError,
    DestinationExistsError,
    Error,
    NoMemoryError,
    RefusedFormatError,
    RefusedLossyError,
    TooShortError,
)
from quobrel._library import LibraryNotFoundError
from quobrel._report import MarkPlace, Report, Status
from quobrel._version import __version__

__all__ = [
    "BadArgumentError",
    "CancelledError",
    "ChangedWhileCleaningError",
    "CouldNotOpenError",
    "CouldNotWriteError",
    "DestinationExistsError",
    "Error",
    "LibraryNotFoundError",
    "MarkPlace",
    "NoMemoryError",
    "RefusedFormatError",
    "RefusedLossyError",
    "Report",
    "Status",
    "TooShortError",
    "__version__",
    "clean_file",
    "clean_samples",
    "library_version",
    "library_version_number",
    "status_text",
]
