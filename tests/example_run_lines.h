// SPDX-License-Identifier: MIT
// The lines the classic run prints for the bundled example
// (examples/voice_memo.wav), byte for byte; shared by the tests of the tool
// and of the host API. Header only, no dependencies.
#ifndef QUOBREL_TESTS_EXAMPLE_RUN_LINES_H
#define QUOBREL_TESTS_EXAMPLE_RUN_LINES_H

inline constexpr char kExampleRunLines[] =
    "\nQuobrel voice recording clean-up engine V0.40\n\n"
    "\n\n"
    "Processing...\n\n"
    "Analyze - First Step ...\n"
    "L amp = 2718 - L DC bias = 359 - R amp = 1773 - R DC bias = -197\n"
    "Left channel DC bias removal is required... Processing...\n"
    "Right channel DC bias removal is required... Processing...\n"
    "Monitored Max. Peak: 1956 - 2827\n"
    "Starting normalization. Processing...\n"
    "Analyze - Second Step...\n"
    "Attempt to improve via equalization (HF strong boost)...\n"
    "Post normalization is requested...\n"
    "Monitored Max. Peak: 8679 - 7715\n"
    "Starting normalization. Processing...\n"
    "Updating file...\n"
    "Done !\n";

#endif  // QUOBREL_TESTS_EXAMPLE_RUN_LINES_H
