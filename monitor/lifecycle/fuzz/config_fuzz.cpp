// Fuzz target: any byte string, read as a model name (its first line) and a configuration file
// (the rest), must end either in a record read whole or in a refusal with its status bit, and
// never in a crash, a leak or undefined behaviour. A record read keeps every field within its
// limit; a refused one leaves the settings as they were.
//
// Built as a libFuzzer target with clang. Otherwise the same entry runs under the small driver
// at the end of this file, so that every build (the sanitizer build in particular) runs it:
//   config_fuzz [-runs=N] [-seed=N] [-dict=FILE] CORPUS_DIR...
// replays each corpus file, then N seeded mutations of them.
#include "monitor/exact/apf.hpp"
#include "monitor/lifecycle/config.hpp"
#include "monitor/lifecycle/monitor.hpp"
#include "monitor/stream/report_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace pelidor;

std::string g_folder; // scratch working folder, entered only around each read
int g_home = -1;      // the folder the process started in (relative paths of the arguments)

void remove_scratch() {
    std::remove((g_folder + "/pelidor.conf").c_str());
    std::remove((g_folder + "/pelidor_error_log.html").c_str());
    ::rmdir(g_folder.c_str());
}

void set_up() {
    char pattern[] = "/tmp/pelidor_config_fuzz_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    g_folder = pattern;
    g_home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_home < 0) std::abort();
    std::atexit(remove_scratch);
    ::setenv("PELIDOR", pattern, 1); // the installation file is the same (missing or not)
    apf_init();
    if (find_installation_folder() != 1) std::abort();
}

void check(bool holds) {
    if (!holds) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string name = input.substr(0, line_end).c_str(); // up to a NUL, as C sees it
    const std::string file = line_end == std::string::npos ? "" : input.substr(line_end + 1);
    if (std::FILE* out = std::fopen((g_folder + "/pelidor.conf").c_str(), "wb")) {
        check(std::fwrite(file.data(), 1, file.size(), out) == file.size());
        check(std::fclose(out) == 0);
    }

    const ConfigSettings before = config_settings();
    uint32_t status = 0;
    check(::chdir(g_folder.c_str()) == 0);
    const int found = read_configuration(name.c_str(), status);
    check(::fchdir(g_home) == 0);
    const ConfigSettings& s = config_settings();
    if (found == 1) {
        check(status == 0 && configuration_problem().empty());
        check(name.size() <= MODEL_NAME_MAX_CHARS);
        check(s.start_date && s.stop_date && s.reserved && s.sampling_period);
        check(s.specification_path.size() <= PATH_MAX_CHARS);
        check(s.full_report_path.size() <= PATH_MAX_CHARS);
    } else {
        check(found == 0 && status == MONITOR_NO_RECORD);
        check(s.start_date == before.start_date && s.stop_date == before.stop_date);
        check(s.specification_path == before.specification_path);
        // An explanation is one HTML fragment: no raw markup from the file inside it.
        const std::string& why = configuration_problem();
        check(why.empty() || why.rfind("\n<BR>\n<BR>", 0) == 0);
        check(why.find('<', 10) == std::string::npos);
    }
    report_stream_close();
    config_release_numbers();
    apf_collect();
    return 0;
}

#ifdef PELIDOR_FUZZ_DRIVER

#include <dirent.h>

#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace {

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> read_corpus(const std::string& folder) {
    std::vector<std::string> inputs;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') inputs.push_back(read_whole(folder + "/" + e->d_name));
        }
        ::closedir(dir);
    }
    return inputs;
}

// Dictionary lines as libFuzzer reads them: "text" with \\, \" and \xNN escapes.
std::vector<std::string> read_dictionary(const std::string& path) {
    std::vector<std::string> words;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t open = line.find('"');
        const std::size_t close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == close) continue;
        std::string word;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] == '\\' && line[i + 1] == 'x' && i + 3 < close) {
                word += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else if (line[i] == '\\' && i + 1 < close) {
                word += line[++i];
            } else {
                word += line[i];
            }
        }
        words.push_back(word);
    }
    return words;
}

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

} // namespace

int main(int argc, char** argv) {
    long runs = 10000;
    unsigned seed = 1;
    std::vector<std::string> corpus, words = {" ", "\n"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-runs=", 0) == 0) {
            runs = std::atol(arg.c_str() + 6);
        } else if (arg.rfind("-seed=", 0) == 0) {
            seed = static_cast<unsigned>(std::atol(arg.c_str() + 6));
        } else if (arg.rfind("-dict=", 0) == 0) {
            for (std::string& w : read_dictionary(arg.substr(6))) words.push_back(w);
        } else {
            for (std::string& input : read_corpus(arg)) corpus.push_back(input);
        }
    }
    LLVMFuzzerInitialize(&argc, &argv);
    if (corpus.empty()) corpus.push_back("m\nm 0 none garb m.spec m Verbose FS 0 1 0\n");
    for (const std::string& input : corpus) run(input);

    std::mt19937 random(seed);
    auto below = [&](std::size_t n) { return n == 0 ? 0 : random() % n; };
    for (long r = 0; r < runs; ++r) {
        std::string input = corpus[below(corpus.size())];
        for (int m = 1 + static_cast<int>(below(4)); m > 0; --m) {
            const std::size_t at = below(input.size() + 1);
            switch (below(5)) {
            case 0: // a random byte changed
                if (at < input.size()) input[at] = static_cast<char>(random());
                break;
            case 1: // a word inserted
                input.insert(at, words[below(words.size())]);
                break;
            case 2: // a piece removed
                input.erase(at, below(16));
                break;
            case 3: // a piece repeated
                input.insert(at, input.substr(below(input.size() + 1), below(64)));
                break;
            default: // a long run, to reach the length limits
                input.insert(at, std::string(below(300), "a0 "[below(3)]));
                break;
            }
        }
        run(input);
    }
    std::printf("config_fuzz: %zu corpus inputs and %ld mutations, no failure\n", corpus.size(),
                runs);
    return 0;
}

#endif
