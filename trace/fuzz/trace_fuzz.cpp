// Fuzz target: any byte string read as a trace (whatever format its content shows, plain or
// gzip) against a small set of declarations must end in rows or in a message, never in a
// crash, a leak, undefined behaviour or a non-finite value handed on as an input.
#include "trace/reader.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = "/tmp/pelidor_trace_fuzz_" + std::to_string(::getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelidor::trace;
    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    InputNames names;
    names.propositions = {"door", "", "button^"};
    names.signals = {"speed", "temp"};
    // The first byte picks the options, so that every reader and rule is reached.
    const uint8_t pick = size ? data[0] : 0;
    ReadOptions options;
    options.same_date = pick & 1 ? SameDate::last : SameDate::error;
    options.strict_columns = (pick & 2) != 0;
    if (pick & 4) options.time_column = "ts";
    TraceReader reader;
    std::string error;
    if (!reader.open(g_path, options, error) || !reader.bind(names, (pick & 8) == 0, error))
        return 0;
    std::vector<double> values(reader.width(), 0.0);
    bool minor = false;
    long rows = 0;
    while (reader.next(values.data(), minor, error) > 0 && ++rows < 100000) {
        for (double v : values)
            if (!std::isfinite(v)) __builtin_trap();
        if (reader.time_text().empty()) __builtin_trap();
    }
    return 0;
}
