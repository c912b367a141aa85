# SPDX-License-Identifier: MIT
"""Small WAV recordings for the tests: speech-like noise with a DC offset,
written with exact header sizes (so the library can mark them), and the
reading of a WAV's audio back."""

from __future__ import annotations

import wave
from pathlib import Path

import numpy

RATE = 44100
OFFSET = 300


def samples(frames: int, channels: int = 2, seed: int = 0) -> numpy.ndarray:
    """Bursts of noise with a DC offset; shape (frames,) or (frames, 2)."""
    rng = numpy.random.default_rng(seed)
    shape = (frames,) if channels == 1 else (frames, channels)
    envelope = numpy.abs(numpy.sin(numpy.linspace(0, 12, frames)))
    if channels != 1:
        envelope = envelope[:, None]
    noise = rng.normal(0, 2500, shape) * envelope + OFFSET
    return numpy.clip(noise, -32768, 32767).astype(numpy.int16)


def write_wav(path: Path, audio: numpy.ndarray, *, sample_width: int = 2, rate: int = RATE) -> Path:
    channels = 1 if audio.ndim == 1 else audio.shape[1]
    with wave.open(str(path), "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(sample_width)
        out.setframerate(rate)
        out.writeframes(audio.astype("<i2").tobytes() if sample_width == 2 else audio.tobytes())
    return path


def read_wav(path: Path) -> numpy.ndarray:
    """The data chunk's samples (other chunks, the mark among them, skipped)."""
    with wave.open(str(path), "rb") as source:
        channels = source.getnchannels()
        data = numpy.frombuffer(source.readframes(source.getnframes()), dtype="<i2").astype(numpy.int16)
    return data if channels == 1 else data.reshape(-1, channels)
