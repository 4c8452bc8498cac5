// The inputs a run of the monitor will declare, read before the run starts: the configuration
// record is looked up as the monitor does it and the specification parsed on its own, in this
// process. A trace header can then be refused before the run writes a single report file.
#pragma once

#include "cli/trace.hpp"

#include <string>

namespace pelidor::cli {

// Fills names with the proposition and signal names by input index. False when the record, the
// specification or its parse fails; the run reports that itself when it starts. Writes no file.
// The caller keeps the standard output diverted: the parser prints its library listing there.
bool read_declared_inputs(const std::string& model, InputNames& names);

} // namespace pelidor::cli
