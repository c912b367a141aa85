# SPDX-License-Identifier: MIT
"""How a clean-up ended (Status) and what it measured (Report).

Status mirrors enum quobrel_status. Report is an immutable copy of struct
quobrel_report with the status added; clipped_share is the share of all the
recording's samples that the final normalization clipped.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Tuple


class Status(enum.IntEnum):
    """How a call ended (enum quobrel_status)."""

    DONE = 0
    ALREADY_CLEANED = 1
    COULD_NOT_OPEN = 2
    TOO_SHORT = 3
    NO_MEMORY = 4
    COULD_NOT_WRITE = 5
    REFUSED_FORMAT = 6
    CHANGED_WHILE_CLEANING = 7
    CANCELLED = 8
    BAD_ARGUMENT = 9
    DESTINATION_EXISTS = 10
    REFUSED_LOSSY = 11
    CHANGED_NOT_COMPLETED = 12

    @property
    def label(self) -> str:
        """The status in lower case with blanks: "already cleaned"."""
        return self.name.lower().replace("_", " ")


class MarkPlace(enum.IntEnum):
    """Where a result's mark is (quobrel_report.mark_place)."""

    NONE = 0
    IN_FILE = 1       # a chunk of the file
    IN_ATTRIBUTE = 2  # the extended attribute user.quobrel.mark


#: The statuses that are results, not failures.
RESULTS = frozenset({Status.DONE, Status.ALREADY_CLEANED})


@dataclass(frozen=True)
class Report:
    """What one clean-up did and measured.

    For Status.ALREADY_CLEANED only channels, sample_rate, frames, marked
    and the fields about the destination are filled (nothing was cleaned);
    for a raw image sample_rate is 0. gain_left and gain_right are the
    final normalization's gains; marked says that the file carries the mark
    of its cleaned audio, mark_place where, and no_mark_reason, when a mark
    was asked for and none could be written, why.

    An already-cleaned source with a separate destination: copied says the
    source was copied there as it is; destination_done that the destination
    was this source's cleaned copy already (and was kept). dry_run: the
    call only measured (nothing was written). backup_made: the destination's
    old content was kept under its name plus the backup suffix. converted:
    the file's samples were not 16-bit PCM and were cleaned at 16-bit
    resolution, written back in their own encoding. The channel_ tuples hold
    each channel's figures, one entry per channel (channel_count of them); a
    file of more than two channels is cleaned a pair at a time (1+2, 3+4,
    ..., an odd last one alone), each pair through the whole chain, and the
    _left and _right fields are the first pair's. route: for a decoded
    source (MP3, M4A, Opus...), how it went ("AAC audio (lossy) decoded,
    written as WAV"); empty otherwise. appended_kept: where audio a recorder
    appended while the file was replaced was kept (its path); empty
    otherwise. audio_bytes_claimed and audio_bytes_held: for a file cut
    short, the audio bytes its header claims and those it holds (the whole
    frames it holds were cleaned); 0 otherwise. memory_needed and
    memory_available: for a recording refused as it would not fit in
    memory (Status.NO_MEMORY), what its clean-up needs (0: more than is
    available) and what there is, in bytes. The write notes (owner_not_kept, attributes_not_copied, rollback_pending,
    no_rollback_folder) are as in quobrel/clean.h.
    """

    status: Status
    system_error: int = 0
    channels: int = 0
    sample_rate: int = 0
    frames: int = 0
    amplitude_left: int = 0
    bias_left: int = 0
    amplitude_right: int = 0
    bias_right: int = 0
    peak_left: int = 0
    peak_right: int = 0
    upper_left: int = 0
    lower_left: int = 0
    upper_right: int = 0
    lower_right: int = 0
    clipped_left: int = 0
    clipped_right: int = 0
    refusal: str = ""
    gain_left: float = 0.0
    gain_right: float = 0.0
    marked: bool = False
    owner_not_kept: bool = False
    attributes_not_copied: bool = False
    rollback_pending: bool = False
    no_rollback_folder: bool = False
    copied: bool = False
    destination_done: bool = False
    mark_place: MarkPlace = MarkPlace.NONE
    no_mark_reason: str = ""
    backup_made: bool = False
    backup_exists: bool = False
    converted: bool = False
    channel_count: int = 0
    channel_amplitude: Tuple[int, ...] = ()
    channel_bias: Tuple[int, ...] = ()
    channel_peak: Tuple[int, ...] = ()
    channel_upper: Tuple[int, ...] = ()
    channel_lower: Tuple[int, ...] = ()
    channel_gain: Tuple[float, ...] = ()
    channel_clipped: Tuple[int, ...] = ()
    route: str = ""
    appended_kept: str = ""
    audio_bytes_claimed: int = 0
    audio_bytes_held: int = 0
    memory_needed: int = 0
    memory_available: int = 0
    dry_run: bool = False

    @property
    def cleaned(self) -> bool:
        """True when this call wrote cleaned audio."""
        return self.status == Status.DONE and not self.dry_run

    @property
    def written(self) -> bool:
        """True when this call wrote its destination: cleaned audio, or the
        copy of an already-cleaned source."""
        return self.cleaned or self.copied

    @property
    def clipped_share(self) -> float:
        """Clipped samples of every channel over all samples (0.0 to 1.0)."""
        if self.frames == 0:
            return 0.0
        if self.channel_clipped:
            return sum(self.channel_clipped) / (len(self.channel_clipped) * self.frames)
        return (self.clipped_left + self.clipped_right) / (2 * self.frames)

    @property
    def seconds(self) -> float:
        """The recording's length in seconds (0.0 when the rate is unknown)."""
        return self.frames / self.sample_rate if self.sample_rate else 0.0
