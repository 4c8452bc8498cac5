// The verdict file of `pelidor run --json`: every verdict with its dates and intervals, each
// bound as a double and exactly.
#pragma once

#include "cli/run.hpp"

#include <string>

namespace pelidor::cli {

// Writes the verdict file. False when it cannot be written (errno tells why).
bool write_json(const std::string& path, const RunOptions& options, const RunResult& result);

} // namespace pelidor::cli
