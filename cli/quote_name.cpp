// SPDX-License-Identifier: MIT
// Shell-escape quoting of the names the tool prints, as GNU ls writes it
// in a UTF-8 locale: the name goes in single quotes, each ' as '\'', and a
// run of characters a terminal would act on leaves the quotes for $'...',
// where \a \b \t \n \v \f \r stand for themselves and every other byte is
// three octal digits. Which characters count: C0 controls, DEL, C1 controls
// (U+0080 to U+009F), U+2028 and U+2029, and each byte that does not belong
// to well-formed UTF-8. Other printable UTF-8 stays as it is.
#include "cli/quote_name.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr std::uint32_t kLastC1 = 0x9F;
constexpr std::uint32_t kLineSeparator = 0x2028, kParagraphSeparator = 0x2029;

// The length of the character at text[at] (a byte that does not start a
// well-formed UTF-8 sequence is a character of its own) and whether a
// terminal merely shows it.
std::size_t CharacterAt(const std::string& text, std::size_t at, bool& shown) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  shown = false;
  if (lead < 0x80) {
    shown = lead >= kFirstPrintable && lead != kDelete;
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t code = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 1;
  }
  if (text.size() - at < length) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 1;
    code = (code << 6) | (next & 0x3Fu);
  }
  shown = code > kLastC1 && code != kLineSeparator && code != kParagraphSeparator;
  return length;
}

void PutEscaped(std::string& out, unsigned char byte) {
  static const char kLetters[] = "abtnvfr";  // \a (7) to \r (13)
  out += '\\';
  if (byte >= '\a' && byte <= '\r') {
    out += kLetters[byte - '\a'];
    return;
  }
  out += static_cast<char>('0' + ((byte >> 6) & 7));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

}  // namespace

bool NameNeedsQuoting(const std::string& name) {
  for (std::size_t at = 0; at < name.size();) {
    bool shown = false;
    at += CharacterAt(name, at, shown);
    if (!shown) return true;
  }
  return false;
}

std::string QuotedName(const std::string& name) {
  if (!NameNeedsQuoting(name)) return name;
  std::string out = "'";
  bool escaping = false;  // inside $'...'
  for (std::size_t at = 0; at < name.size();) {
    bool shown = false;
    const std::size_t length = CharacterAt(name, at, shown);
    if (!shown) {
      if (!escaping) out += "'$'";
      escaping = true;
      for (std::size_t i = 0; i < length; ++i) PutEscaped(out, static_cast<unsigned char>(name[at + i]));
    } else if (name[at] == '\'') {
      out += "'\\''";  // closes either kind of quotes, opens plain ones
      escaping = false;
    } else {
      if (escaping) out += "''";
      escaping = false;
      out.append(name, at, length);
    }
    at += length;
  }
  out += '\'';
  return out;
}

NameQuotingStream::NameQuotingStream(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (NameNeedsQuoting(name)) names_.push_back(name);
  }
  std::sort(names_.begin(), names_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string NameQuotingStream::Take(const char* text, std::size_t length) {
  if (names_.empty()) return std::string(text, length);
  held_.append(text, length);
  std::string out;
  std::size_t at = 0;
  while (at < held_.size()) {
    bool matched = false, maybe = false;
    for (const std::string& name : names_) {
      if (held_.compare(at, name.size(), name) == 0) {
        out += QuotedName(name);
        at += name.size();
        matched = true;
        break;
      }
      const std::size_t left = held_.size() - at;
      if (left < name.size() && name.compare(0, left, held_, at, left) == 0) maybe = true;
    }
    if (matched) continue;
    if (maybe) break;  // wait for the rest
    out += held_[at++];
  }
  held_.erase(0, at);
  return out;
}

std::string NameQuotingStream::Rest() {
  std::string rest;
  rest.swap(held_);
  return rest;
}

std::string WithNamesQuoted(const std::string& text, const std::vector<std::string>& names) {
  NameQuotingStream stream(names);
  return stream.Take(text.data(), text.size()) + stream.Rest();
}
