# SPDX-License-Identifier: MIT
"""How a clean-up ended (Status) and what it measured (Report).

Status mirrors enum quobrel_status. Report is an immutable copy of struct
quobrel_report with the status added; clipped_share is the share of all the
recording's samples that the final normalization clipped.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass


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

    @property
    def label(self) -> str:
        """The status in lower case with blanks: "already cleaned"."""
        return self.name.lower().replace("_", " ")


#: The statuses that are results, not failures.
RESULTS = frozenset({Status.DONE, Status.ALREADY_CLEANED})


@dataclass(frozen=True)
class Report:
    """What one clean-up did and measured.

    For Status.ALREADY_CLEANED only channels, sample_rate, frames and
    marked are filled (nothing was cleaned); for a raw image sample_rate is
    0. gain_left and gain_right are the final normalization's gains; marked
    says that the file carries the mark of its cleaned audio.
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

    @property
    def cleaned(self) -> bool:
        """True when this call wrote cleaned audio."""
        return self.status == Status.DONE

    @property
    def clipped_share(self) -> float:
        """Clipped samples of both channels over all samples (0.0 to 1.0)."""
        if self.frames == 0:
            return 0.0
        return (self.clipped_left + self.clipped_right) / (2 * self.frames)

    @property
    def seconds(self) -> float:
        """The recording's length in seconds (0.0 when the rate is unknown)."""
        return self.frames / self.sample_rate if self.sample_rate else 0.0
