// SPDX-License-Identifier: MIT
// The run's medium for a WAV file, an AIFF or AIFF-C file (its SSND
// sample frames taken as the data chunk, its mark an APPL chunk of our
// own; see aiff/aiff_audio.h), or a FLAC file (decoded whole, its samples
// taken as the data chunk, encoded again as it is written, its mark a
// Vorbis comment; see flac/flac_audio.h), told by its first bytes: the
// image is the data chunk's audio
// (mono doubled; audio of another encoding converted to 16 bits and back
// by the sample rule, so the file keeps its encoding; more than two
// channels cleaned a pair at a time, each pair an image of its own, the
// file's audio kept in memory in its own encoding meanwhile and written
// once), every other byte of the file is kept, and the result is
// written as the file's bytes before the audio, the cleaned audio, the bytes
// after it and, where one may go, the mark. A file whose audio still matches
// its mark is skipped (unless asked to clean it again); a file the clean-up
// cannot take is refused with a text saying what it is, and one whose
// clean-up would not fit in the memory available is refused before its
// audio is allocated.
#ifndef QUOBREL_API_WAV_FILE_H
#define QUOBREL_API_WAV_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "aiff/aiff_layout.h"
#include "api/clean_request.h"
#include "api/format_target.h"
#include "flac/flac_codec.h"
#include "engine/run.h"
#include "samples/audio_bytes.h"
#include "samples/channel_pairs.h"
#include "wav/wav_image.h"
#include "wav/wav_layout.h"

struct WavFile {
  bool mark = true;
  bool again = false;
  bool dryRun = false;        // nothing is written (no copy either)
  unsigned threads = 0;       // the sample rule's passes may use (0: one per core)
  LineSink* lines = nullptr;  // released once the file is accepted
  // The destination when it is not the source itself (null otherwise), and
  // whether an existing one is kept unless it is this source's cleaned copy.
  const NativePath* separateDestination = nullptr;
  bool keepExisting = true;
  // The format the separate destination's name asks for (kFormatOwn: the
  // source's own).
  FileFormat namedFormat = kFormatOwn;

  // Found while the run reads the file: its layout in the medium's terms
  // and, for an AIFF or AIFF-C file (told by its first bytes), the AIFF
  // layout itself (kAiffNotAiff for a WAV file).
  std::uint64_t fileLength = 0;
  WavLayout layout;
  AiffLayout aiff;
  // A FLAC file: decoded whole while it is measured (its samples in audio,
  // see flac/flac_audio.h), encoded whole when it is written.
  bool flac = false;
  FlacStream flacStream;
  // A destination of another format than the source's: the encoding it
  // gets, and the cleaned audio in it, each pair brought into it in turn
  // (the source's audio, read as for a converted file, stays as it was).
  bool newFormat = false;
  TargetEncoding target;
  AudioBytes targetAudio;
  std::string refusalText;  // the medium's own refusal, when it made one
  WavImagePlan plan;
  std::vector<std::uint8_t> before, after;  // the file's bytes around the image's audio
  // Audio in another encoding, or of more than two channels: the file's
  // audio as read, in its own encoding, into which each channel pair's
  // cleaned image is brought back in turn (the last one's as it is
  // written); the pairs, and the one the image holds.
  AudioBytes audio;
  std::vector<ChannelPair> pairs;
  unsigned pairIndex = 0;
  bool refused = false;
  bool skipped = false;  // its mark matches its audio, or the destination is its cleaned copy
  bool marked = false;   // the written file has a current mark
  // The source's data chunk as it was read, hashed (for the mark, and to
  // know a destination that is its cleaned copy).
  bool haveSourceHash = false;
  std::uint64_t sourceHash = 0;
  bool destinationExists = false;  // refused: a separate destination is taken by another file
  bool destinationDone = false;    // skipped: the destination is this source's cleaned copy already
  bool copied = false;             // skipped: the cleaned source was copied as it is
  ReplaceResult copyResult = kReplaced;
  bool markInAttribute = false;    // the written mark is in the attribute
  const char* noMarkReason = "";   // a mark was asked for and could not be written: why
  // Refused before its audio was allocated, as it would not fit in the
  // memory available: what cleaning it needs (0: more than is available,
  // known only as a FLAC file was decoded), and what was available.
  bool memoryRefused = false;
  std::uint64_t memoryNeeded = 0;
  std::uint64_t memoryAvailable = 0;
  // For the copy of a cleaned source: the backup of what it replaces.
  std::string backupSuffix;
  bool backupMade = false;
};

RunMedium MediumFor(WavFile& file);

// Whether the file at path is a WAV file whose audio matches its own mark
// and whose mark says it was cleaned from a source hashing to sourceHash, or
// whose audio is exactly a cleaned source's (audioHash, when given).
bool IsCleanedCopyOf(const NativePath& path, std::uint64_t sourceHash, const std::uint64_t* audioHash);

// For a refused file: what it is, in plain words, and how to make a file
// the clean-up takes.
std::string MediumRefusalText(const WavFile& file);

// Whether the file's samples are not 16-bit PCM, so that they are cleaned
// at 16-bit resolution.
bool MediumConverts(const WavFile& file);

#endif  // QUOBREL_API_WAV_FILE_H
