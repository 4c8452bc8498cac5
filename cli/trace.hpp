// The program reads traces through the trace readers (trace/reader.hpp): CSV dialects, JSON
// Lines, MAT-files and value change dumps, plain or gzip.
#pragma once

#include "trace/reader.hpp"

namespace pelidor::cli {

using trace::InputNames;
using trace::TraceReader;

} // namespace pelidor::cli
