// Tests of the pelidor program: runs it as a user does, a child process in a scratch folder,
// with standard input from a text and its outputs and exit status collected.
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pelidor::cli::program_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Outcome {
    int status = -1; // exit status, or 128 + the signal that ended it
    std::string out, err;
};

// Runs the program in `folder` with the arguments; stdin from `input` when given. PELIDOR is
// set to `installation` (unset when empty, inherited when "-").
inline Outcome run_program(const fs::path& folder, const std::vector<std::string>& args,
                           const std::string& input = {}, const std::string& installation = "-") {
    const fs::path out = folder / ".stdout", err = folder / ".stderr", in = folder / ".stdin";
    write_file(in, input);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        int fi = ::open(in.c_str(), O_RDONLY);
        int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fi, 0);
        ::dup2(fo, 1);
        ::dup2(fe, 2);
        if (installation.empty())
            ::unsetenv("PELIDOR");
        else if (installation != "-")
            ::setenv("PELIDOR", installation.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(PELIDOR_PROGRAM)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(PELIDOR_PROGRAM, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = read_file(out);
    o.err = read_file(err);
    fs::remove(out);
    fs::remove(err);
    fs::remove(in);
    return o;
}

} // namespace pelidor::cli::program_test
