# SPDX-License-Identifier: MIT
"""Finding and loading libquobrel-clean, and its C types for ctypes.

The library is looked up, in this order: the file named by the environment
variable QUOBREL_LIBRARY; the dynamic loader's own search for the run-time
name libquobrel-clean.so.0 (LD_LIBRARY_PATH, the loader cache); the name
ctypes.util.find_library gives; and the usual installed folders, the
multiarch library folder (/usr/lib/x86_64-linux-gnu, ...) among them. It is
loaded once per process, on the first call that needs it, so that importing
the package never fails on a machine without the library.

The structures mirror quobrel/clean.h. Both are "size-first": the size field
tells the library how much of the structure this side knows, so a newer
library with longer structures keeps working with this binding. They are
filled here rather than by the library's init functions, which write the
whole of the library's own (possibly longer) structures.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
from typing import List, Optional

LIBRARY_VARIABLE = "QUOBREL_LIBRARY"
LIBRARY_RUNTIME_NAME = "libquobrel-clean.so.0"
LIBRARY_SHORT_NAME = "quobrel-clean"
WINDOWS_LIBRARY_NAME = "QuobrelClean.dll"
REFUSAL_BYTES = 256
NO_MARK_REASON_BYTES = 128
ROUTE_BYTES = 96
PATH_BYTES = 4096
# QUOBREL_MOST_CHANNELS: the report's places for per-channel figures.
MOST_CHANNELS = 32

LineFunction = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t)
ProgressFunction = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_double)
AudioFunction = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_uint8),
                                 ctypes.c_uint64)
ChannelsAudioFunction = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                         ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint64)

# enum quobrel_existing: what a call does with a separate destination that
# exists already.
EXISTING_KEEP = 0
EXISTING_REPLACE = 1


class Options(ctypes.Structure):
    """struct quobrel_options."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("mode", ctypes.c_int),
        ("mark", ctypes.c_int),
        ("again", ctypes.c_int),
        ("on_line", LineFunction),
        ("on_progress", ProgressFunction),
        ("context", ctypes.c_void_p),
        # Added in 0.40 after the fields above.
        ("on_audio", AudioFunction),
        ("threads", ctypes.c_uint),
        # Added in 0.41 after the fields above.
        ("existing", ctypes.c_int),
        ("dry_run", ctypes.c_int),
        ("backup_suffix", ctypes.c_char_p),
        ("on_channels_audio", ChannelsAudioFunction),
    ]


class RawReport(ctypes.Structure):
    """struct quobrel_report."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("system_error", ctypes.c_int),
        ("channels", ctypes.c_uint),
        ("sample_rate", ctypes.c_uint32),
        ("frames", ctypes.c_uint64),
        ("amplitude_left", ctypes.c_int32),
        ("bias_left", ctypes.c_int32),
        ("amplitude_right", ctypes.c_int32),
        ("bias_right", ctypes.c_int32),
        ("peak_left", ctypes.c_int32),
        ("peak_right", ctypes.c_int32),
        ("upper_left", ctypes.c_int32),
        ("lower_left", ctypes.c_int32),
        ("upper_right", ctypes.c_int32),
        ("lower_right", ctypes.c_int32),
        ("clipped_left", ctypes.c_uint64),
        ("clipped_right", ctypes.c_uint64),
        ("refusal", ctypes.c_char * REFUSAL_BYTES),
        # Added in 0.40 after the fields above.
        ("gain_left", ctypes.c_float),
        ("gain_right", ctypes.c_float),
        ("marked", ctypes.c_int),
        # Notes about a file's write, added after the fields above.
        ("owner_not_kept", ctypes.c_int),
        ("attributes_not_copied", ctypes.c_int),
        ("rollback_pending", ctypes.c_int),
        ("no_rollback_folder", ctypes.c_int),
        # Added in 0.41 after the fields above.
        ("copied", ctypes.c_int),
        ("destination_done", ctypes.c_int),
        ("mark_place", ctypes.c_int),
        ("no_mark_reason", ctypes.c_char * NO_MARK_REASON_BYTES),
        ("backup_made", ctypes.c_int),
        ("backup_exists", ctypes.c_int),
        ("converted", ctypes.c_int),
        ("channel_count", ctypes.c_uint),
        ("channel_amplitude", ctypes.c_int32 * MOST_CHANNELS),
        ("channel_bias", ctypes.c_int32 * MOST_CHANNELS),
        ("channel_peak", ctypes.c_int32 * MOST_CHANNELS),
        ("channel_upper", ctypes.c_int32 * MOST_CHANNELS),
        ("channel_lower", ctypes.c_int32 * MOST_CHANNELS),
        ("channel_gain", ctypes.c_float * MOST_CHANNELS),
        ("channel_clipped", ctypes.c_uint64 * MOST_CHANNELS),
        ("route", ctypes.c_char * ROUTE_BYTES),
        ("appended_kept", ctypes.c_char * PATH_BYTES),
        ("audio_bytes_claimed", ctypes.c_uint64),
        ("audio_bytes_held", ctypes.c_uint64),
        ("memory_needed", ctypes.c_uint64),
        ("memory_available", ctypes.c_uint64),
    ]


def new_options() -> Options:
    """Options with the defaults (WAV mode, mark on, no callbacks) and this
    binding's size. Filled here: the header's quobrel_options_init is inline
    (it passes the C host's sizeof to quobrel_options_init_sized), so a
    binding has no such function to call."""
    options = Options()
    options.size = ctypes.sizeof(Options)
    options.mode = 0
    options.mark = 1
    options.existing = EXISTING_KEEP
    return options


def new_report() -> RawReport:
    """A zeroed report of this binding's size (as new_options, without the
    header's inline init)."""
    report = RawReport()
    report.size = ctypes.sizeof(RawReport)
    return report


class LibraryNotFoundError(OSError):
    """libquobrel-clean could not be found or loaded."""


_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def candidate_paths() -> List[str]:
    """The names and paths tried, in order, when QUOBREL_LIBRARY is unset."""
    if sys.platform == "win32":
        # Beside the program, on PATH or in the folders added for DLLs.
        return [WINDOWS_LIBRARY_NAME]
    candidates = [LIBRARY_RUNTIME_NAME]
    found = ctypes.util.find_library(LIBRARY_SHORT_NAME)
    if found:
        candidates.append(found)
    folders = []
    multiarch = sysconfig.get_config_var("MULTIARCH")
    for prefix in ("/usr/local", "/usr", sys.prefix):
        if multiarch:
            folders.append(os.path.join(prefix, "lib", multiarch))
        folders.append(os.path.join(prefix, "lib"))
        folders.append(os.path.join(prefix, "lib64"))
    for folder in dict.fromkeys(folders):
        candidates.append(os.path.join(folder, LIBRARY_RUNTIME_NAME))
    return candidates


def _declare(library: ctypes.CDLL) -> None:
    """Gives each entry its argument and result types."""
    options_p = ctypes.POINTER(Options)
    report_p = ctypes.POINTER(RawReport)
    library.quobrel_clean_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p, options_p, report_p]
    library.quobrel_clean_file.restype = ctypes.c_int
    library.quobrel_clean_pcm16.argtypes = [
        ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint, options_p, report_p]
    library.quobrel_clean_pcm16.restype = ctypes.c_int
    library.quobrel_version.argtypes = []
    library.quobrel_version.restype = ctypes.c_char_p
    library.quobrel_version_number.argtypes = []
    library.quobrel_version_number.restype = ctypes.c_uint
    library.quobrel_status_text.argtypes = [ctypes.c_int]
    library.quobrel_status_text.restype = ctypes.c_char_p


def load() -> ctypes.CDLL:
    """The loaded library (loaded on the first call)."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        named = os.environ.get(LIBRARY_VARIABLE)
        tried = [named] if named else candidate_paths()
        reasons = []
        for candidate in tried:
            try:
                library = ctypes.CDLL(candidate)
            except OSError as error:
                reasons.append(f"{candidate}: {error}")
                continue
            try:
                _declare(library)
            except AttributeError as error:
                reasons.append(f"{candidate}: not libquobrel-clean ({error})")
                continue
            _library = library
            return library
        where = f"{LIBRARY_VARIABLE}={named}" if named else "installed or through " + LIBRARY_VARIABLE
        raise LibraryNotFoundError(
            f"libquobrel-clean not found ({where}); tried:\n  " + "\n  ".join(reasons))
