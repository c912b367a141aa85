# SPDX-License-Identifier: MIT
"""The Dask command line's expansion of folders and globs on the client."""

from pathlib import Path

import pytest

pytest.importorskip("distributed")

from quobrel.dask.__main__ import expand_paths  # noqa: E402


@pytest.fixture
def archive(tmp_path: Path) -> Path:
    for name in ["a.wav", "b.WAV", "notes.txt", ".hidden.wav", "deeper/c.wav", "deeper/deepest/d.wav"]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    return tmp_path


@pytest.mark.parametrize("patterns, files, unmatched", [
    (["."], ["a.wav", "b.WAV", "deeper/c.wav", "deeper/deepest/d.wav"], []),
    (["*.wav"], ["a.wav"], []),
    (["**/*.wav"], ["a.wav", "deeper/c.wav", "deeper/deepest/d.wav"], []),
    (["notes.txt", "missing.wav"], ["notes.txt", "missing.wav"], []),
    (["*.flac", "deeper/deepest"], ["deeper/deepest/d.wav"], ["*.flac"]),
    (["deeper/*"], ["deeper/c.wav"], []),
], ids=["folder", "glob", "recursive glob", "plain names pass", "no match", "glob skips folders"])
def test_expand_paths(archive, monkeypatch, patterns, files, unmatched):
    monkeypatch.chdir(archive)
    found, missing = expand_paths(patterns)
    assert [str(Path(p)) for p in found] == [str(Path(f)) for f in files]
    assert missing == unmatched
