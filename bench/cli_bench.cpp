// `pelidor run` end to end on long generated traces with the tram example's specification and
// configuration (garbage option on): steps per second and the peak resident memory of the
// program, for traces of 100 000 and 1 000 000 steps. With trimming on (the example's "garb"),
// the peak memory must not grow with the length of the trace; the same runs with trimming off
// show what it saves.
//
//   cli_bench [--steps N]...      (default: 100000 1000000)
//
// The program is looked up next to this binary's build folder (<build>/cli/pelidor) or given
// with PELIDOR_PROGRAM; the example is read from the source tree.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path program_path() {
    if (const char* p = std::getenv("PELIDOR_PROGRAM")) return p;
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "cli" / "pelidor";
}

// A tram that drives back and forth with its doors shut, below the speed limit and in a cool
// cabin: every hazard stays pending, so every step evaluates every formula. The trace ends
// with the doors opening while moving, so the last step detects one hazard.
void generate(const fs::path& file, long steps) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("time,door_open,moving,alarm,button,speed,cabin_temp\n", f);
    for (long i = 0; i < steps; ++i) {
        const long phase = i % 2000;
        // Doors open 1.5 s after the stop and for 3 s, never while moving.
        const bool moving = phase >= 250 && phase < 1700;
        const double speed = moving ? 20.0 + 0.03 * static_cast<double>(phase % 1000) : 0.0;
        const int door = (phase >= 1850 || phase < 150 || i == steps - 1) ? 1 : 0;
        std::fprintf(f, "%.2f,%d,%d,0,0,%.3f,%.3f\n", static_cast<double>(i) * 0.01, door,
                     moving || i == steps - 1 ? 1 : 0, speed,
                     22.0 + 0.001 * static_cast<double>(phase));
    }
    std::fclose(f);
}

struct Outcome {
    int status = -1;
    double seconds = 0.0;
    long peak_kib = 0;
};

Outcome run(const fs::path& program, const fs::path& folder, const char* model) {
    Outcome o;
    auto start = std::chrono::steady_clock::now();
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        std::freopen("/dev/null", "w", stdout);
        ::execl(program.c_str(), program.c_str(), "run", model, "trace.csv", "--no-progress",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.peak_kib = usage.ru_maxrss;
    return o;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<long> lengths;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--steps") == 0) lengths.push_back(std::atol(argv[i + 1]));
    }
    if (lengths.empty()) lengths = {100000, 1000000};

    const fs::path program = program_path();
    const fs::path example = fs::path(__FILE__).parent_path().parent_path() / "examples" / "tram";
    if (!fs::exists(program) || !fs::exists(example / "tram.spec")) {
        std::fprintf(stderr, "cli_bench: needs %s and %s\n", program.c_str(), example.c_str());
        return 2;
    }
    const fs::path folder =
        fs::temp_directory_path() / ("pelidor_cli_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::copy_file(example / "tram.spec", folder / "tram.spec");
    fs::copy_file(example / "pelidor.conf", folder / "pelidor.conf");
    {
        // The example's record with trimming off.
        std::ofstream conf(folder / "pelidor.conf", std::ios::app);
        conf << "\ntram_keep 0 none keep tram.spec keep_report Verbose VS 0 0.01 0\n";
    }

    std::printf("%-10s %-9s %10s %14s %14s %8s\n", "steps", "trimming", "seconds", "steps/s",
                "peak RSS KiB", "status");
    std::fflush(stdout);
    int failures = 0;
    for (long steps : lengths) {
        generate(folder / "trace.csv", steps);
        for (const char* model : {"tram", "tram_keep"}) {
            Outcome o = run(program, folder, model);
            std::printf("%-10ld %-9s %10.2f %14.0f %14ld %8d\n", steps,
                        model == std::string("tram") ? "on" : "off", o.seconds,
                        static_cast<double>(steps) / o.seconds, o.peak_kib, o.status);
            std::fflush(stdout);
            if (o.status != 1) ++failures; // the last step detects one hazard
        }
    }
    fs::remove_all(folder);
    return failures ? 1 : 0;
}
