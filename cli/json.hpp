// The verdict file of `pelidor run --json`: how the run ended, where its verdicts come from, and
// every verdict with its dates and intervals, each bound as a double and exactly.
#pragma once

#include "cli/run.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace pelidor::cli {

// Writes the verdict file into f. False when a write failed (errno tells why).
bool write_json(std::FILE* f, const RunOptions& options, const RunResult& result);

// The text as valid UTF-8: unchanged when it is UTF-8 already, otherwise every byte is read as
// Latin-1 (descriptions written in an 8-bit code page).
std::string utf8_text(std::string_view s);

} // namespace pelidor::cli
