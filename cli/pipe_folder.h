// SPDX-License-Identifier: MIT
// The private folder of a run through the standard streams: the standard
// input is kept there as a file, and the cleaned copy bound for the
// standard output is written there first. Its name tells who made it, as
// the library's temporaries do (".quobrel-pipe-BOOT-NAMESPACE-PID-RANDOM"),
// so that the folder of a run that was killed, or cut by a power loss, is
// removed with its files by the next run through the streams in the same
// base folder, and the folder of a run still going never is.
#ifndef QUOBREL_CLI_PIPE_FOLDER_H
#define QUOBREL_CLI_PIPE_FOLDER_H

#include <string>

class PipeFolder {
 public:
  PipeFolder() = default;
  PipeFolder(const PipeFolder&) = delete;
  PipeFolder& operator=(const PipeFolder&) = delete;
  // Removes the folder with every file in it.
  ~PipeFolder();

  // Makes the folder in $TMPDIR (else /tmp; on Windows the user's
  // temporary folder), readable by its user alone, once the folders there
  // whose creators are provably gone are removed. From then on an
  // interrupt that ends the tool at once removes it too. False, errno set,
  // when none could be made.
  bool Make();

  // Where the standard input is kept, and where the copy for the standard
  // output is written.
  std::string Input() const;
  std::string Output() const;

 private:
  std::string path_;  // empty until made
};

#endif  // QUOBREL_CLI_PIPE_FOLDER_H
