// Steps per second of the monitor through its entry points, and system allocations per step in
// steady state. The specification has 10 propositions and 100 hazards that never hold (so every
// node is evaluated at every step and the run never ends by detection):
//   h_ij = (p_i & p_j) & (! p_i)
// Usage: monitor_bench [steps] [--garbage|--no-garbage] [--compact] [--check]
// --check runs a short warm-up and exits non-zero when a steady-state step allocates.
#include "monitor/lifecycle/monitor.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

// ---- allocation counting: every malloc family call of our code and every operator new -------
static unsigned long long allocations = 0;

extern "C" {
// With the linker's --wrap option, calls to malloc land in __wrap_malloc and __real_malloc names
// the C library's own function, so the wrappers can count and then forward without calling
// themselves.
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __wrap_malloc(size_t n) {
    ++allocations;
    return __real_malloc(n);
}
void* __wrap_calloc(size_t a, size_t b) {
    ++allocations;
    return __real_calloc(a, b);
}
void* __wrap_realloc(void* p, size_t n) {
    ++allocations;
    return __real_realloc(p, n);
}
}

// Goes straight to __real_malloc so that one new counts once, not again in __wrap_malloc. A size
// of zero becomes 1 because malloc(0) may return null, which would be taken here for exhausted
// memory.
void* operator new(size_t n) {
    ++allocations;
    if (void* p = __real_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// No increment here: the forwarded call already counts it.
void* operator new[](size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    long steps = 1000000;
    bool garbage = true, compact = false, check = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--garbage"))
            garbage = true;
        else if (!std::strcmp(argv[i], "--no-garbage"))
            garbage = false;
        else if (!std::strcmp(argv[i], "--compact"))
            compact = true;
        else if (!std::strcmp(argv[i], "--check"))
            check = true;
        else
            steps = std::atol(argv[i]);
    }
    // Applied after the loop, so --check fixes the length at 20000 whichever step count stands
    // before or after it.
    if (check) steps = 20000;

    const fs::path dir =
        fs::temp_directory_path() / ("pelidor_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::current_path(dir);
    std::ofstream(dir / "pelidor.jpg") << "";
    ::setenv("PELIDOR", dir.c_str(), 1);
    {
        std::ofstream conf(dir / "pelidor.conf");
        conf << "bench 0 none " << (garbage ? "garb" : "nogarb")
             << " bench.spec bench NotVerbose VS 0 0 " << (compact ? 1 : 0) << "\n";
        std::ofstream spec(dir / "bench.spec");
        for (int i = 0; i < 10; ++i) spec << "p" << i << "\n";
        spec << "*\n*\n*\n";
        // The pairs include i = j, and each formula still contains p_i together with its negation,
        // so h_2_5 and h_2_2 are both false for any input.
        for (int i = 0; i < 10; ++i)
            for (int j = 0; j < 10; ++j)
                spec << "h_" << i << "_" << j << " = (p" << i << " & p" << j << ") & (! p" << i
                     << ")\n";
    }

    // Text already buffered must go out before descriptor 1 is pointed at /dev/null.
    std::fflush(stdout);
    const int saved = ::dup(1);
    FILE* null = std::fopen("/dev/null", "w");
    ::dup2(::fileno(null), 1);
    const uint32_t status = monitor_init("bench", 1);
    // Flushed while descriptor 1 still leads to /dev/null; otherwise buffered start-up text would
    // appear on the restored output.
    std::fflush(stdout);
    ::dup2(saved, 1);
    std::fclose(null);
    if (status != 0) {
        std::fprintf(stderr, "monitor_init failed: 0x%x\n", status);
        return 2;
    }

    // Runs the steps from `from` up to but not including `to`. Proposition i flips every i + 3
    // steps: p0 is 0 for s = 0..2, 1 for 3..5 and 0 again at 6. A later call must continue where
    // the last one ended so that the dates keep growing.
    auto run = [&](long from, long to) {
        for (long s = from; s < to; ++s) {
            for (int i = 0; i < 10; ++i) monitor_set_proposition(i, (s / (i + 3)) % 2);
            monitor_step(static_cast<double>(s) * 0.001);
        }
    };
    // A tenth of the run, but at least 1000 steps: --check warms up for 2000, a run of 5000 for
    // 1000.
    const long warm = steps / 10 > 1000 ? steps / 10 : 1000;
    run(0, warm);
    const unsigned long long before = allocations;
    const auto t0 = std::chrono::steady_clock::now();
    run(warm, warm + steps);
    const auto t1 = std::chrono::steady_clock::now();
    // Taken before monitor_closure, so that neither start-up, warm-up nor shutdown counts.
    const unsigned long long allocs = allocations - before;
    monitor_closure();
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);

    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    std::printf("monitor: 10 propositions, 100 hazards, garbage %s, compact %s\n",
                garbage ? "on" : "off", compact ? "on" : "off");
    std::printf("  %ld steps in %.3f s: %.0f steps/s, %.2f us/step\n", steps, seconds,
                steps / seconds, 1e6 * seconds / steps);
    std::printf("  system allocations in steady state: %llu (%.6f per step)\n", allocs,
                double(allocs) / double(steps));
    // With --no-garbage the count is printed but does not fail the check.
    if (check && garbage && allocs != 0) {
        std::fprintf(stderr, "steady-state steps allocated %llu times\n", allocs);
        return 1;
    }
    return 0;
}
