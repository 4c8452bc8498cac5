// A fresh folder per test under the system's temporary folder, removed again at the end. Tests
// that run the monitor enter it (the monitor names its files relative to the current folder)
// and give it an installation folder holding the report image.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace pelidor::testing {

class ScratchFolder {
public:
    // "<tmp>/pelidor_<tag>_<pid>_<test name>"; entered (made the current folder) when asked.
    explicit ScratchFolder(const std::string& tag, bool enter = true) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                ("pelidor_" + tag + "_" + std::to_string(::getpid()) + "_" +
                 (test ? test->name() : "none"));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        if (enter) {
            old_cwd_ = std::filesystem::current_path();
            std::filesystem::current_path(path_);
        }
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    void write(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories((path_ / name).parent_path());
        std::ofstream(path_ / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream f(path_ / name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // Makes `sub` (the folder itself when empty) the installation folder: the report image is
    // written there and PELIDOR names it.
    std::filesystem::path install(const std::string& sub = {}) const {
        const std::filesystem::path folder = sub.empty() ? path_ : path_ / sub;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "pelidor.jpg") << "";
        ::setenv("PELIDOR", folder.c_str(), 1);
        return folder;
    }

private:
    std::filesystem::path path_;
    std::filesystem::path old_cwd_;
};

} // namespace pelidor::testing
