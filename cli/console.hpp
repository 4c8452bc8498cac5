// Keeping the program's standard output clean while monitor code runs in the process.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace pelidor::cli {

// The monitor writes its library listing, description echoes and diagnostics to the standard
// output. While a run is driven, file descriptor 1 is pointed at standard error (when the user
// asks for the monitor's output) or at /dev/null, and the program's own results are written
// through a copy of the original descriptor, so that they stay clean and parseable.
class StdoutDiversion {
public:
    explicit StdoutDiversion(bool to_stderr) {
        std::fflush(stdout);
        saved_ = ::dup(1);
        if (saved_ < 0) return;
        int target = to_stderr ? ::dup(2) : ::open("/dev/null", O_WRONLY);
        if (target >= 0) {
            ::dup2(target, 1);
            ::close(target);
        }
        results_ = ::fdopen(::dup(saved_), "w");
    }
    ~StdoutDiversion() {
        if (results_) std::fclose(results_);
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, 1);
            ::close(saved_);
        }
    }
    StdoutDiversion(const StdoutDiversion&) = delete;
    StdoutDiversion& operator=(const StdoutDiversion&) = delete;
    // Where the program's own results go (the original standard output).
    std::FILE* results(std::FILE* fallback) const { return results_ ? results_ : fallback; }

private:
    int saved_ = -1;
    std::FILE* results_ = nullptr;
};

} // namespace pelidor::cli
