// Fuzz target: any byte string parsed as a whole specification must end in success or in the
// fatal parsing error report, never in a crash, a leak or undefined behaviour, and the teardown
// must give every node back.
#include "monitor/engine/cycle.hpp"
#include "monitor/engine/node.hpp"
#include "monitor/spec/parse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {
std::FILE* g_sink = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library listing goes to standard output at every parse: silence it.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    g_sink = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelidor;
    engine.sampling_period = 1.0;
    ParseOptions options;
    options.messages = g_sink;
    options.diagnostics = nullptr;
    parse_specification_text(std::string_view(reinterpret_cast<const char*>(data), size),
                             "fuzz.spec", options);
    engine_teardown();
    return 0;
}
