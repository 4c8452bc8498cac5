// `pelidor run --junit FILE`: the run as one JUnit XML test suite, one test case per hazard, for
// the dashboards of continuous integration services.
#pragma once

#include "cli/run.hpp"

#include <cstdio>
#include <string>

namespace pelidor::cli {

// Text for an XML or HTML attribute or element: escaped, valid UTF-8 (bytes that are not are
// read as Latin-1), without the control characters XML 1.0 cannot hold.
std::string xml_text(const std::string& raw);

// Writes the suite into f. False when a write failed.
bool write_junit(std::FILE* f, const RunOptions& options, const RunResult& result);

} // namespace pelidor::cli
