// SPDX-License-Identifier: MIT
// File names as the tool shows them on a terminal. A name is bytes, and a
// name holding a newline could forge a line of its own, an escape sequence
// could clear the screen or set the window title. So every name the tool
// prints goes through QuotedName: a name with such characters is quoted as
// GNU ls --quoting-style=shell-escape quotes it in a UTF-8 locale
// ('a'$'\n''b.wav'), which a shell reads back as the very name; any other
// name, spaces and quotes included, is shown as it is.
#ifndef QUOBREL_CLI_QUOTE_NAME_H
#define QUOBREL_CLI_QUOTE_NAME_H

#include <cstddef>
#include <string>
#include <vector>

// Whether name holds anything a terminal would not simply show: control
// characters (C0, DEL, C1), the Unicode line and paragraph separators, or
// bytes that are not UTF-8.
bool NameNeedsQuoting(const std::string& name);

// The name as the tool prints it: unchanged when it needs no quoting,
// otherwise in shell-escape quoting.
std::string QuotedName(const std::string& name);

// Text written by others (the engine's lines, the library's sentences) with
// every occurrence of the given names replaced by its quoted form; names
// that need no quoting are left alone, so such text stays byte for byte.
std::string WithNamesQuoted(const std::string& text, const std::vector<std::string>& names);

// The same for text that arrives in pieces, as the engine's lines do (a
// name holding a newline reaches the tool in two lines): what may be the
// start of a name is held back until the next piece shows whether it is.
class NameQuotingStream {
 public:
  explicit NameQuotingStream(const std::vector<std::string>& names);
  // What can be shown of everything taken so far, quoted.
  std::string Take(const char* text, std::size_t length);
  // What is still held back, once no more text comes.
  std::string Rest();

 private:
  std::vector<std::string> names_;  // those that need quoting, the longest first
  std::string held_;
};

#endif  // QUOBREL_CLI_QUOTE_NAME_H
