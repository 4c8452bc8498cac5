// `pelidor run --junit FILE`: the run as one JUnit XML test suite, one test case per hazard, for
// the dashboards of continuous integration services.
#pragma once

#include "cli/run.hpp"

#include <cstdio>

namespace pelidor::cli {

// Writes the suite into f. False when a write failed.
bool write_junit(std::FILE* f, const RunOptions& options, const RunResult& result);

} // namespace pelidor::cli
