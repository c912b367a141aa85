# SPDX-License-Identifier: MIT
"""The binding over libquobrel-clean: each status as a result or as the
right exception (with errno and Python's own OSError subclass where it has
one), a failing call that leaves every file as it was, the callbacks, and
clean_samples giving the audio that clean_file gives."""

from __future__ import annotations

import ctypes
import errno
import os
import pickle
import re
import wave
from pathlib import Path

import numpy
import pytest

import quobrel
from recordings import read_wav, samples, write_wav

FRAMES = 12000  # 48 KB of stereo audio


@pytest.fixture
def recording(tmp_path: Path) -> Path:
    return write_wav(tmp_path / "memo.wav", samples(FRAMES, seed=1))


def test_versions():
    assert re.fullmatch(r"\d+\.\d+\.\d+", quobrel.library_version())
    assert quobrel.__version__ == quobrel.library_version()


def _files(folder: Path):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


# Each row: how to make the source (and destination) in a folder, the call's
# keywords, and the exception expected with its Python base and errno.
def _missing(folder):
    return folder / "missing.wav", None


def _folder_source(folder):
    (folder / "a-folder").mkdir()
    return folder / "a-folder", folder / "out.wav"


def _short_wav(folder):
    # 4000 stereo frames: an image of 256 + 16000 bytes.
    return write_wav(folder / "short.wav", samples(4000)), None


def _short_raw(folder):
    path = folder / "short.raw"
    path.write_bytes(bytes(19999))
    return path, None


def _not_wav(folder):
    path = folder / "notes.txt"
    path.write_bytes(b"not a recording\n" * 2000)
    return path, None


def _eight_bit(folder):
    audio = (samples(30000, channels=1) // 256 + 128).astype(numpy.uint8)
    return write_wav(folder / "eight.wav", audio, sample_width=1), None


def _compressed(folder):
    path = write_wav(folder / "adpcm.wav", samples(30000))
    header = bytearray(path.read_bytes())
    header[20:22] = (0x11).to_bytes(2, "little")  # IMA ADPCM
    path.write_bytes(bytes(header))
    return path, None


def _forty_channels(folder):
    path = folder / "forty.wav"
    audio = samples(1200, channels=40, seed=2)
    return write_wav(path, audio), None


def _into_missing_folder(folder):
    return write_wav(folder / "memo.wav", samples(FRAMES)), folder / "no-such-folder" / "out.wav"


def _onto_folder(folder):
    (folder / "taken").mkdir()
    return write_wav(folder / "memo.wav", samples(FRAMES)), folder / "taken"


FAILURES = [
    ("missing source", _missing, {}, quobrel.CouldNotOpenError, "COULD_NOT_OPEN", FileNotFoundError, errno.ENOENT),
    ("folder as source", _folder_source, {}, quobrel.CouldNotOpenError, "COULD_NOT_OPEN", OSError, None),
    ("short WAV", _short_wav, {}, quobrel.TooShortError, "TOO_SHORT", ValueError, None),
    ("19999 bytes, raw", _short_raw, {"raw": True}, quobrel.TooShortError, "TOO_SHORT", ValueError, None),
    ("text, not WAV", _not_wav, {}, quobrel.RefusedFormatError, "REFUSED_FORMAT", ValueError, None),
    ("compressed WAV", _compressed, {}, quobrel.RefusedFormatError, "REFUSED_FORMAT", ValueError, None),
    ("forty channels", _forty_channels, {}, quobrel.RefusedFormatError, "REFUSED_FORMAT", ValueError, None),
    ("destination in a missing folder", _into_missing_folder, {}, quobrel.CouldNotWriteError, "COULD_NOT_WRITE",
     FileNotFoundError, errno.ENOENT),
    ("destination is a folder", _onto_folder, {}, quobrel.CouldNotWriteError, "COULD_NOT_WRITE", OSError, None),
]


@pytest.mark.parametrize("make, keywords, error, status, python_base, number",
                         [row[1:] for row in FAILURES], ids=[row[0] for row in FAILURES])
def test_failures_raise_and_touch_nothing(tmp_path, make, keywords, error, status, python_base, number):
    source, destination = make(tmp_path)
    before = _files(tmp_path)
    names = sorted(os.listdir(tmp_path))
    with pytest.raises(error) as caught:
        quobrel.clean_file(source, destination, **keywords)
    failure = caught.value
    assert isinstance(failure, quobrel.Error) and isinstance(failure, python_base)
    assert failure.status == quobrel.Status[status]
    if number is not None:
        assert failure.errno == number == failure.system_error
        assert failure.filename == os.fspath(destination if error is quobrel.CouldNotWriteError else source)
    if error is quobrel.RefusedFormatError:
        assert failure.refusal, "a refusal says what the file is"
    assert _files(tmp_path) == before and sorted(os.listdir(tmp_path)) == names


def test_an_eight_bit_file_is_cleaned_in_its_own_encoding(tmp_path):
    path, _ = _eight_bit(tmp_path)
    before = path.read_bytes()
    report = quobrel.clean_file(path)
    assert report.converted
    with wave.open(str(path), "rb") as cleaned:
        assert cleaned.getsampwidth() == 1 and cleaned.getnchannels() == 1
        assert cleaned.getnframes() == 30000
    assert path.read_bytes() != before


def test_every_channel_has_its_figures(tmp_path):
    # Five channels: the pairs 1+2 and 3+4 and channel 5 alone, each cleaned
    # on its own; left and right are the first pair's.
    path = write_wav(tmp_path / "five.wav", samples(FRAMES, channels=5, seed=4))
    report = quobrel.clean_file(path)
    assert report.channels == 5 and report.channel_count == 5
    for figures in (report.channel_amplitude, report.channel_upper, report.channel_gain, report.channel_clipped):
        assert len(figures) == 5
    assert report.channel_upper[:2] == (report.upper_left, report.upper_right)
    assert report.channel_clipped[:2] == (report.clipped_left, report.clipped_right)
    assert report.clipped_share == sum(report.channel_clipped) / (5 * report.frames)
    with wave.open(str(path), "rb") as cleaned:
        assert cleaned.getnchannels() == 5 and cleaned.getnframes() == FRAMES


def test_an_error_survives_pickling_with_its_classes():
    # Dask carries a worker's exception to the client by pickle.
    with pytest.raises(FileNotFoundError) as caught:
        quobrel.clean_file("/nonexistent/memo.wav")
    copy = pickle.loads(pickle.dumps(caught.value))
    assert isinstance(copy, quobrel.CouldNotOpenError) and isinstance(copy, FileNotFoundError)
    assert (copy.errno, copy.filename, copy.status) == (errno.ENOENT, "/nonexistent/memo.wav",
                                                        quobrel.Status.COULD_NOT_OPEN)


def test_raw_mode_takes_any_bytes(tmp_path):
    path = tmp_path / "image.raw"
    path.write_bytes(bytes(range(256)) * 100)
    report = quobrel.clean_file(path, raw=True)
    assert report.status == quobrel.Status.DONE and report.sample_rate == 0
    assert path.read_bytes()[:256] == bytes(range(256))


@pytest.mark.parametrize("mark, again, second", [
    (True, False, quobrel.Status.ALREADY_CLEANED),
    (True, True, quobrel.Status.DONE),
    (False, False, quobrel.Status.DONE),
], ids=["marked", "marked, again", "unmarked"])
def test_a_second_run_follows_the_mark(recording, mark, again, second):
    first = quobrel.clean_file(recording, mark=mark)
    assert first.status == quobrel.Status.DONE and first.cleaned
    assert (first.channels, first.sample_rate, first.frames) == (2, 44100, FRAMES)
    assert first.marked == mark and first.gain_left > 0 and first.gain_right > 0
    once = recording.read_bytes()
    report = quobrel.clean_file(recording, again=again)
    assert report.status == second
    if second == quobrel.Status.ALREADY_CLEANED:
        assert recording.read_bytes() == once and not report.cleaned
    else:
        assert read_wav(recording).tobytes() != read_wav_bytes(once)


def read_wav_bytes(data: bytes) -> bytes:
    import io
    import wave
    with wave.open(io.BytesIO(data), "rb") as source:
        return source.readframes(source.getnframes())


def test_copy_to_a_destination_keeps_the_source(recording, tmp_path):
    original = recording.read_bytes()
    lines = []
    report = quobrel.clean_file(recording, tmp_path / "clean.wav", on_line=lines.append)
    assert recording.read_bytes() == original
    assert report.status == quobrel.Status.DONE and 0.0 <= report.clipped_share < 0.05
    assert "Post normalization is requested...\n" in lines
    assert not numpy.array_equal(read_wav(tmp_path / "clean.wav"), read_wav(recording))


def _cancel(done):
    return True


def _fail_in_progress(done):
    raise KeyError("from the progress callback")


def _fail_in_line(text):
    raise KeyError("from the line callback")


@pytest.mark.parametrize("keywords, error", [
    ({"on_progress": _cancel}, quobrel.CancelledError),
    ({"on_progress": _fail_in_progress}, KeyError),
    ({"on_line": _fail_in_line}, KeyError),
], ids=["cancelled", "progress raises", "line raises"])
def test_a_stopped_run_writes_nothing(recording, tmp_path, keywords, error):
    before = _files(tmp_path)
    with pytest.raises(error):
        quobrel.clean_file(recording, **keywords)
    assert _files(tmp_path) == before


def test_progress_runs_from_zero_to_one(recording):
    seen = []
    quobrel.clean_file(recording, on_progress=seen.append)
    assert seen and seen == sorted(seen) and 0.0 <= seen[0] and seen[-1] <= 1.0


@pytest.mark.parametrize("channels", [1, 2], ids=["mono", "stereo"])
def test_clean_samples_equals_clean_file(tmp_path, channels):
    audio = samples(FRAMES, channels=channels, seed=3)
    path = write_wav(tmp_path / "memo.wav", audio)
    file_report = quobrel.clean_file(path)
    cleaned, report = quobrel.clean_samples(audio)
    assert numpy.array_equal(cleaned, read_wav(path))
    assert not numpy.array_equal(cleaned, audio), "copy=True leaves the input alone"
    assert (report.clipped_left, report.clipped_right, report.frames) == (
        file_report.clipped_left, file_report.clipped_right, file_report.frames)


@pytest.mark.parametrize("layout", ["contiguous", "fortran order", "strided", "big-endian"])
def test_clean_samples_in_place(layout):
    audio = samples(FRAMES, seed=4)
    expected, _ = quobrel.clean_samples(audio)
    if layout == "fortran order":
        audio = numpy.asfortranarray(audio)
    elif layout == "strided":
        audio = numpy.repeat(audio, 2, axis=0)[::2]
    elif layout == "big-endian":
        audio = audio.astype(">i2")
    result, report = quobrel.clean_samples(audio, copy=False)
    assert result is audio and report.status == quobrel.Status.DONE
    assert numpy.array_equal(audio, expected)


@pytest.mark.parametrize("array, error", [
    (numpy.zeros((FRAMES, 2), dtype=numpy.float32), TypeError),
    (numpy.zeros((FRAMES, 2), dtype=numpy.int32), TypeError),
    (numpy.zeros((FRAMES, 3), dtype=numpy.int16), ValueError),
    (numpy.zeros((2, FRAMES, 2), dtype=numpy.int16), ValueError),
    (numpy.ones((4000, 2), dtype=numpy.int16), quobrel.TooShortError),
    (numpy.ones(0, dtype=numpy.int16), quobrel.TooShortError),
], ids=["float", "int32", "three channels", "three axes", "too short", "empty"])
def test_clean_samples_refuses(array, error):
    before = array.copy()
    with pytest.raises(error):
        quobrel.clean_samples(array, copy=False)
    assert numpy.array_equal(array, before)


def test_clean_samples_needs_writeable_for_copy_false():
    audio = samples(FRAMES, seed=5)
    audio.flags.writeable = False
    with pytest.raises(ValueError):
        quobrel.clean_samples(audio, copy=False)
    assert quobrel.clean_samples(audio)[1].status == quobrel.Status.DONE


def test_library_not_found(monkeypatch, tmp_path):
    from quobrel import _library
    monkeypatch.setattr(_library, "_library", None)
    monkeypatch.setenv(_library.LIBRARY_VARIABLE, str(tmp_path / "libnothing.so"))
    with pytest.raises(quobrel.LibraryNotFoundError, match="libnothing.so"):
        quobrel.library_version()


def test_command_line(recording, capsys):
    from quobrel.__main__ import main
    assert main(["--quiet", str(recording)]) == 0
    assert main(["--quiet", str(recording), str(recording.with_name("missing.wav"))]) == 1
    err = capsys.readouterr().err
    assert "already cleaned" in err and "missing.wav" in err


API_HEADER = Path(__file__).resolve().parents[2] / "api" / "quobrel" / "clean.h"
STRUCTURES = [("quobrel_options", "Options"), ("quobrel_report", "RawReport")]


def _c_layout(tmp_path: Path):
    """sizeof and each field's offset of the header's structures, as this
    machine's C compiler lays them out."""
    import shutil
    import subprocess

    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or not API_HEADER.exists():
        pytest.skip("needs a C compiler and the source tree's quobrel/clean.h")
    from quobrel import _library
    lines = ["#include <stddef.h>", "#include <stdio.h>", "#include <quobrel/clean.h>", "int main(void) {"]
    for c_name, py_name in STRUCTURES:
        lines.append(f'  printf("{py_name} sizeof %zu\\n", sizeof({c_name}));')
        for field, _ in getattr(_library, py_name)._fields_:
            lines.append(f'  printf("{py_name} {field} %zu\\n", offsetof({c_name}, {field}));')
    lines += ["  return 0;", "}"]
    program = tmp_path / "layout.c"
    program.write_text("\n".join(lines) + "\n")
    subprocess.run([compiler, "-I", str(API_HEADER.parents[1]), "-o", str(tmp_path / "layout"), str(program)],
                   check=True)
    output = subprocess.run([str(tmp_path / "layout")], check=True, capture_output=True, text=True).stdout
    return {(words[0], words[1]): int(words[2]) for words in (line.split() for line in output.splitlines())}


def test_structures_match_the_header(tmp_path):
    # A field missing, misplaced or of the wrong type shifts an offset or the
    # size: the library would then read options or write a report where the
    # binding does not look.
    from quobrel import _library
    layout = _c_layout(tmp_path)
    for _, py_name in STRUCTURES:
        structure = getattr(_library, py_name)
        assert layout[(py_name, "sizeof")] == ctypes.sizeof(structure), py_name
        for field, _ in structure._fields_:
            assert layout[(py_name, field)] == getattr(structure, field).offset, f"{py_name}.{field}"


def test_version_number_matches_the_version():
    major, minor, patch = (int(part) for part in quobrel.library_version().split("."))
    assert quobrel.library_version_number() == major * 10000 + minor * 100 + patch


def test_destination_exists_is_an_error_of_its_own():
    from quobrel._errors import error_for
    report = quobrel.Report(status=quobrel.Status.DESTINATION_EXISTS)
    error = error_for(report.status, report, "/a/take.wav", "exists", "/b/take.wav")
    assert isinstance(error, quobrel.DestinationExistsError) and isinstance(error, FileExistsError)
    assert (error.errno, error.filename, error.backup) == (errno.EEXIST, "/a/take.wav", False)
    assert error.strerror == ("/a/take.wav exists and is not a cleaned copy of /b/take.wav; nothing was written "
                              "(overwrite=True replaces it)")
    copy = pickle.loads(pickle.dumps(error))
    assert isinstance(copy, quobrel.DestinationExistsError) and copy.filename == "/a/take.wav"
    backup = quobrel.Report(status=quobrel.Status.DESTINATION_EXISTS, backup_exists=True)
    taken = error_for(backup.status, backup, "/a/take.wav~", "exists", "/a/take.wav")
    assert taken.backup and "backup's name /a/take.wav~ is taken" in taken.strerror


@pytest.mark.parametrize("suffix", ["", "a/b"])
def test_a_bad_backup_suffix_is_refused_before_the_call(recording, suffix):
    before = recording.read_bytes()
    with pytest.raises(ValueError):
        quobrel.clean_file(recording, backup=suffix)
    assert recording.read_bytes() == before


# What a separate destination gets through the binding's keywords. Each
# row: how the folder is made (the source a.wav, the destination b.wav), the
# keywords, the outcome (a status, or the exception), what b.wav holds
# afterwards ("kept": as it was; "cleaned": the source's clean; "copy": the
# source's bytes; None: no file) and the report's flags.
def _foreign(folder):
    write_wav(folder / "b.wav", samples(FRAMES, seed=9))
    return write_wav(folder / "a.wav", samples(FRAMES, seed=1))


def _own_output(folder):
    source = _plain(folder)
    quobrel.clean_file(source, folder / "b.wav")
    return source


def _cleaned_source(folder):
    source = _plain(folder)
    quobrel.clean_file(source)
    return source


def _plain(folder):
    return write_wav(folder / "a.wav", samples(FRAMES, seed=1))


DONE, ALREADY = quobrel.Status.DONE, quobrel.Status.ALREADY_CLEANED
DESTINATIONS = [
    ("foreign file kept", _foreign, {}, quobrel.DestinationExistsError, "kept", {}),
    ("foreign file, dry run", _foreign, {"dry_run": True}, quobrel.DestinationExistsError, "kept", {}),
    ("foreign file, overwrite", _foreign, {"overwrite": True}, DONE, "cleaned", {}),
    ("own output done", _own_output, {}, ALREADY, "kept", {"destination_done": True}),
    ("own output, again", _own_output, {"again": True}, DONE, "cleaned", {}),
    ("cleaned source copied", _cleaned_source, {}, ALREADY, "copy", {"copied": True}),
    ("cleaned source, dry run", _cleaned_source, {"dry_run": True}, ALREADY, None, {"dry_run": True}),
    ("new destination, dry run", _plain, {"dry_run": True}, DONE, None, {"dry_run": True, "cleaned": False}),
]


@pytest.mark.parametrize("make, keywords, outcome, holds, flags", [row[1:] for row in DESTINATIONS],
                         ids=[row[0] for row in DESTINATIONS])
def test_existing_destinations(tmp_path, make, keywords, outcome, holds, flags):
    (tmp_path / "reference").mkdir()
    source = make(tmp_path)
    destination = tmp_path / "b.wav"
    source_before = source.read_bytes()
    before = destination.read_bytes() if destination.exists() else None
    inode = destination.stat().st_ino if destination.exists() else None
    if holds == "cleaned":
        quobrel.clean_file(source, tmp_path / "reference" / "b.wav")
    if isinstance(outcome, type):
        with pytest.raises(outcome) as caught:
            quobrel.clean_file(source, destination, **keywords)
        assert isinstance(caught.value, FileExistsError) and caught.value.filename == str(destination)
        assert f"{destination} exists and is not a cleaned copy of {source}" in str(caught.value)
    else:
        report = quobrel.clean_file(source, destination, **keywords)
        assert report.status == outcome
        for name, value in flags.items():
            assert getattr(report, name) == value, name
        assert report.written == (holds in ("cleaned", "copy") and not keywords.get("dry_run"))
    assert source.read_bytes() == source_before
    expected = {"kept": before, "copy": source_before, None: None,
                "cleaned": (tmp_path / "reference" / "b.wav").read_bytes() if holds == "cleaned" else None}[holds]
    assert (destination.read_bytes() if destination.exists() else None) == expected
    if holds == "kept":
        assert destination.stat().st_ino == inode, "a kept destination was written anew"


def test_a_dry_run_reports_what_a_real_run_does(recording):
    before = recording.read_bytes()
    names = sorted(os.listdir(recording.parent))
    dry = quobrel.clean_file(recording, dry_run=True)
    assert recording.read_bytes() == before and sorted(os.listdir(recording.parent)) == names
    assert dry.dry_run and not dry.cleaned and not dry.marked and dry.mark_place == quobrel.MarkPlace.NONE
    real = quobrel.clean_file(recording)
    assert (dry.upper_left, dry.lower_right, dry.clipped_left, dry.gain_right) == (
        real.upper_left, real.lower_right, real.clipped_left, real.gain_right)
    assert real.marked and real.mark_place == quobrel.MarkPlace.IN_FILE and not real.dry_run


def test_a_backup_keeps_the_old_recording(recording):
    original = recording.read_bytes()
    report = quobrel.clean_file(recording, backup=".orig")
    backup = recording.with_name(recording.name + ".orig")
    assert report.backup_made and backup.read_bytes() == original
    cleaned = recording.read_bytes()
    with pytest.raises(quobrel.DestinationExistsError) as caught:
        quobrel.clean_file(recording, again=True, backup=".orig")
    assert caught.value.backup and caught.value.filename == str(backup)
    assert recording.read_bytes() == cleaned and backup.read_bytes() == original


def _encoded(folder: Path, name: str, codec: str) -> Path:
    import shutil
    import subprocess
    if shutil.which("ffmpeg") is None:
        pytest.skip("the ffmpeg command is not installed")
    source = write_wav(folder / "plain.wav", samples(FRAMES, seed=3))
    path = folder / name
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(source), "-c:a", codec,
                    "-metadata", "title=Standup", str(path)], check=True)
    return path


# A compressed source: refused in place with its own error (the file
# untouched), cleaned into a WAV file, and that output found again.
@pytest.mark.parametrize("name, codec", [("memo.m4a", "aac"), ("memo.mp3", "libmp3lame")])
def test_a_lossy_source_is_cleaned_into_a_new_file_only(tmp_path, name, codec):
    source = _encoded(tmp_path, name, codec)
    before = source.read_bytes()
    with pytest.raises(quobrel.RefusedLossyError, match="cleaning it in place would encode it again") as caught:
        quobrel.clean_file(source)
    assert caught.value.status == quobrel.Status.REFUSED_LOSSY
    assert "Clean it into a new file" in caught.value.refusal
    assert source.read_bytes() == before
    report = quobrel.clean_file(source, tmp_path / "memo.wav")
    assert report.status == quobrel.Status.DONE
    assert "decoded, written as WAV" in report.route
    with wave.open(str(tmp_path / "memo.wav")) as cleaned:
        assert cleaned.getsampwidth() == 2 and cleaned.getnframes() > 0
    again = quobrel.clean_file(source, tmp_path / "memo.wav")
    assert again.status == quobrel.Status.ALREADY_CLEANED and again.destination_done
