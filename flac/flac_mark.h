// SPDX-License-Identifier: MIT
// The mark of a cleaned FLAC file: a Vorbis comment QUOBREL_MARK=HEX, HEX
// being the WAV mark's body (the hash of the cleaned audio, its length, the
// hash of the audio before the clean-up and the tool's version) in 80
// lower-case hex digits. The hashes are over the decoded samples (each a
// 32-bit little-endian integer, the stream's sample shifted to the top of
// the 32 bits, interleaved), never over FLAC frames, whose bytes differ
// between libFLAC releases and processors. A comment is the one place every
// FLAC tool keeps and shows; metaflac lists it with the other tags.
//
// The mark goes into the file's VORBIS_COMMENT block, replacing an earlier
// mark there; a file without one gets a block of its own before its first
// PADDING block (or last). The first PADDING block gives up the bytes the
// block grew by, where it has them, so the audio starts where it did.
#ifndef QUOBREL_FLAC_FLAC_MARK_H
#define QUOBREL_FLAC_FLAC_MARK_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "flac/flac_codec.h"

// The comment's name, with its '='.
constexpr char kFlacMarkField[] = "QUOBREL_MARK=";

// The body of the stream's mark comment (bodyCapacity bytes at most): its
// size, or 0 when the stream has none (or one that is no hex body).
std::size_t FindFlacMark(const FlacStream& stream, std::uint8_t* body, std::size_t bodyCapacity);

// Puts a mark comment with this body (size bytes) into the stream's blocks,
// as above; a null body removes an earlier mark (a file cleaned with no
// mark). False when the VORBIS_COMMENT block cannot be read or would pass
// FLAC's block size (an unreadable block is kept as it is when only a mark
// is removed).
bool SetFlacMark(FlacStream& stream, const std::uint8_t* body, std::size_t size);

// Why SetFlacMark could not put a mark of size bytes into the stream's
// blocks, in plain words to follow a description of the file ("whose
// Vorbis comment block is damaged (it counts 4294967295 comments, more
// than its 40 bytes hold)"); empty when it can.
std::string FlacMarkProblem(const FlacStream& stream, std::size_t size);

#endif  // QUOBREL_FLAC_FLAC_MARK_H
