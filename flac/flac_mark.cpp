// SPDX-License-Identifier: MIT
// The Vorbis comment block read and rewritten as bytes: a vendor string,
// then a count of comments, each a 32-bit little-endian length and its
// UTF-8 text. Every comment but our mark is kept as it was, in its order;
// the vendor string is kept too. Every length is checked against the block.
#include "flac/flac_mark.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Also stands for the size of a metadata block's header, which is 4 bytes too, where a new block's
// growth is counted.
constexpr std::size_t kLengthBytes = 4;
// A FLAC block header stores its body's length in 24 bits, so a longer body could not be written.
constexpr std::size_t kMostBlockBytes = 0xFFFFFF;
constexpr char kVendor[] = "Quobrel";
constexpr char kHexDigits[] = "0123456789abcdef";

std::uint32_t Little32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// Writes the low 32 bits, lowest byte first. A text too long for them would also push the block
// past kMostBlockBytes, which SetFlacMark refuses.
void PutLittle32(std::vector<std::uint8_t>& out, std::size_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The block's vendor string and comments; false when a length runs past it.
bool ParseComments(const std::vector<std::uint8_t>& block, std::string& vendor, std::vector<std::string>& comments) {
  std::size_t at = 0;
  const auto take = [&](std::string& text) {
    // at never passes block.size(), so the subtraction cannot wrap. Comparing what is left, rather
    // than at + length, keeps a length such as 0xFFFFFFFF from overflowing the sum.
    if (block.size() - at < kLengthBytes) return false;
    const std::uint32_t length = Little32(block.data() + at);
    at += kLengthBytes;
    if (block.size() - at < length) return false;
    text.assign(reinterpret_cast<const char*>(block.data() + at), length);
    at += length;
    return true;
  };
  if (!take(vendor) || block.size() - at < kLengthBytes) return false;
  const std::uint32_t count = Little32(block.data() + at);
  at += kLengthBytes;
  comments.clear();
  // The count is not trusted for reserving memory: a huge one in a short block ends at the first
  // comment that does not fit.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string comment;
    if (!take(comment)) return false;
    comments.push_back(comment);
  }
  return true;
}

// Why the block's vendor string and comments cannot be read, in plain words.
std::string WhyUnreadable(const std::vector<std::uint8_t>& block) {
  const std::string bytes = std::to_string(block.size()) + " bytes";
  if (block.size() < kLengthBytes) return "it is only " + bytes + " long";
  const std::uint32_t vendor = Little32(block.data());
  // The first test must fail before the second is evaluated, or its unsigned subtraction would
  // wrap.
  if (block.size() - kLengthBytes < vendor || block.size() - kLengthBytes - vendor < kLengthBytes) {
    return "its vendor string runs past its " + bytes;
  }
  const std::size_t at = kLengthBytes + vendor;
  const std::uint32_t count = Little32(block.data() + at);
  // Each comment takes at least its 4-byte length.
  if (count > (block.size() - at - kLengthBytes) / kLengthBytes) {
    return "it counts " + std::to_string(count) + " comments, more than its " + bytes + " hold";
  }
  return "a comment's length runs past its " + bytes;
}

// The '=' is part of the compared prefix, so a field whose name merely begins with the mark's name
// does not match.
bool IsMarkComment(const std::string& comment) {
  const std::size_t name = sizeof kFlacMarkField - 1;
  if (comment.size() < name) return false;
  for (std::size_t i = 0; i < name; ++i) {
    char c = comment[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');  // field names ignore case
    if (c != kFlacMarkField[i]) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A template so that a const stream gives a const pointer and a mutable one a pointer SetFlacMark
// can write through. The first comment block is the one used for reading and writing alike.
template <typename Stream>
auto CommentBlock(Stream& stream) -> decltype(&stream.blocks[0]) {
  for (auto& block : stream.blocks) {
    if (block.type == kFlacVorbisComment) return &block;
  }
  return nullptr;
}

}  // namespace

std::size_t FindFlacMark(const FlacStream& stream, std::uint8_t* body, std::size_t bodyCapacity) {
  const FlacBlock* block = CommentBlock(stream);
  std::string vendor;
  std::vector<std::string> comments;
  if (block == nullptr || !ParseComments(block->body, vendor, comments)) return 0;
  for (const std::string& comment : comments) {
    // The first mark decides: if its hex is malformed the result is 0, even if another mark
    // follows.
    if (!IsMarkComment(comment)) continue;
    const std::string hex = comment.substr(sizeof kFlacMarkField - 1);
    // 80 digits need a capacity of 40 bytes. This is checked before body is written, but a bad
    // digit further on can leave it partly filled.
    if (hex.size() % 2 != 0 || hex.size() / 2 > bodyCapacity) return 0;
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
      const int high = HexValue(hex[2 * i]), low = HexValue(hex[2 * i + 1]);
      if (high < 0 || low < 0) return 0;
      body[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return hex.size() / 2;
  }
  return 0;
}

bool SetFlacMark(FlacStream& stream, const std::uint8_t* body, std::size_t size) {
  FlacBlock* block = CommentBlock(stream);
  if (body == nullptr && block == nullptr) return true;  // no mark to remove
  // Used when a new block is made; an existing block's own vendor string replaces it in
  // ParseComments.
  std::string vendor = kVendor;
  std::vector<std::string> comments;
  if (block != nullptr && !ParseComments(block->body, vendor, comments)) return body == nullptr;
  std::vector<std::string> kept;
  // Drops every earlier mark, duplicates included; the new one goes last.
  for (const std::string& comment : comments) {
    if (!IsMarkComment(comment)) kept.push_back(comment);
  }
  if (body != nullptr) {
    std::string mark = kFlacMarkField;
    for (std::size_t i = 0; i < size; ++i) {
      // High digit first, as FindFlacMark reads it: 0x3f becomes "3f", and 3 * 16 + 15 gives 63
      // back.
      mark += kHexDigits[body[i] >> 4];
      mark += kHexDigits[body[i] & 0x0F];
    }
    kept.push_back(mark);
  }
  std::vector<std::uint8_t> made;
  PutLittle32(made, vendor.size());
  made.insert(made.end(), vendor.begin(), vendor.end());
  PutLittle32(made, kept.size());
  for (const std::string& comment : kept) {
    PutLittle32(made, comment.size());
    made.insert(made.end(), comment.begin(), comment.end());
  }
  // The stream is untouched up to here, so a false result leaves its blocks as they were.
  if (made.size() > kMostBlockBytes) return false;
  // The growth of the blocks, header included for a new block.
  std::size_t growth = made.size() + (block == nullptr ? kLengthBytes : 0);
  if (block != nullptr) {
    // Must be worked out before the old body is overwritten. A block that shrank counts as 0,
    // since the unsigned difference would wrap.
    growth = made.size() > block->body.size() ? made.size() - block->body.size() : 0;
    block->body = made;
  } else {
    // With a 40-byte mark body the new block holds 4 + 7 + 4 + 4 + 13 + 80 = 112 bytes, so growth
    // is 116 with its header.
    FlacBlock added;
    added.type = kFlacVorbisComment;
    added.body = made;
    std::size_t at = 1;  // after STREAMINFO at least
    while (at < stream.blocks.size() && stream.blocks[at].type != kFlacPadding) ++at;
    stream.blocks.insert(stream.blocks.begin() + static_cast<std::ptrdiff_t>(at), added);
  }
  for (FlacBlock& padding : stream.blocks) {
    if (padding.type != kFlacPadding) continue;
    // A padding body of 8192 bytes and a growth of 116 leave 8076. One smaller than the growth
    // stays whole and the audio moves; an exact fit leaves an empty padding block, its header
    // still there.
    if (padding.body.size() >= growth) padding.body.resize(padding.body.size() - growth);
    break;
  }
  return true;
}

std::string FlacMarkProblem(const FlacStream& stream, std::size_t size) {
  const FlacBlock* block = CommentBlock(stream);
  if (block == nullptr) return std::string();  // a block of its own always fits
  std::string vendor;
  std::vector<std::string> comments;
  if (!ParseComments(block->body, vendor, comments)) {
    return "whose Vorbis comment block is damaged (" + WhyUnreadable(block->body) + ")";
  }
  // Adds up the size SetFlacMark would build without building it: vendor length and text, comment
  // count, then the mark's length, name and two digits per byte. The two must stay in step.
  std::size_t made = kLengthBytes + vendor.size() + kLengthBytes + kLengthBytes + sizeof kFlacMarkField - 1 + 2 * size;
  for (const std::string& comment : comments) {
    // Earlier marks are left out because the new one replaces them.
    if (!IsMarkComment(comment)) made += kLengthBytes + comment.size();
  }
  if (made > kMostBlockBytes) return "whose Vorbis comment block has no room left for the mark (a block holds 16 MiB)";
  return std::string();
}
