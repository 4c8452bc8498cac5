// folderpick and dosalias through the stand-in MEX host: results, errors, a stand-in chooser
// program, paths of every length; then the built modules loaded the way a host loads them.
#include "pathutil/path_functions.hpp"
#include "pathutil/shell.hpp"
#include "platform/mex/mex_host.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelidor {
namespace {

using mex::ArrayPtr;
using mex::call_mex;
using mex::make_string;
using mex::MexCall;
using mex::text_of;

// A file that cannot be opened gives the empty text instead of an error, so a chooser log that was
// not written shows up as a mismatch in the comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own temporary folder and talks to the chooser through environment variables,
// which reach the child because run_program_capture passes environ on. TearDown removes the folder
// and the variables and compares the host's array and block counts.
class PathFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pathutil_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        log_ = dir_ + "/chooser.log";
        file_ = dir_ + "/plain.txt";
        std::ofstream(file_) << "x";
        // A folder whose path is longer than the path buffer.
        long_dir_ = dir_;
        // The base name has 25 characters and each pass adds 51, so six passes end at 331, well
        // past max_path. mkdir creates one level at a time, hence the call in every pass.
        while (long_dir_.size() < 300) {
            long_dir_ += "/" + std::string(50, 'd');
            ASSERT_EQ(mkdir(long_dir_.c_str(), 0700), 0);
        }
        setenv(folder_chooser_variable, FAKE_CHOOSER, 1);
        setenv("FAKE_CHOOSER_LOG", log_.c_str(), 1);
        // Replies left over from the surrounding environment would otherwise change what the
        // chooser answers in a test that sets none.
        unsetenv("FAKE_CHOOSER_REPLY");
        unsetenv("FAKE_CHOOSER_STATUS");
        arrays_ = mex::live_arrays();
    }
    void TearDown() override {
        // The locals of a test body are destroyed before TearDown, so a difference here comes from
        // arrays that a call left behind.
        EXPECT_EQ(mex::live_arrays(), arrays_);
        EXPECT_EQ(mex::live_blocks(), 0u);
        unsetenv(folder_chooser_variable);
        unsetenv("FAKE_CHOOSER_LOG");
        unsetenv("FAKE_CHOOSER_REPLY");
        unsetenv("FAKE_CHOOSER_STATUS");
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    // Runs folderpick with the chooser answering reply with status; returns the text result.
    std::string pick(const char* reply, const char* status, const mxArray* title = nullptr) {
        // A null reply leaves the variable as it is: a caller that runs several cases has to unset
        // it in between.
        if (reply != nullptr) setenv("FAKE_CHOOSER_REPLY", reply, 1);
        setenv("FAKE_CHOOSER_STATUS", status, 1);
        std::vector<const mxArray*> inputs;
        if (title != nullptr) inputs.push_back(title);
        MexCall call = call_mex(folderpick, 1, inputs);
        // The ASSERT macros need a function returning void, so this helper uses EXPECT and hands
        // back a marker text after a failure.
        EXPECT_FALSE(call.failed) << call.error;
        EXPECT_TRUE(call.outputs[0] != nullptr && mxIsChar(call.outputs[0].get()));
        return call.failed ? "<failed>" : text_of(call.outputs[0].get());
    }

    std::string dir_, log_, file_, long_dir_;
    std::size_t arrays_ = 0;
};

// Each case runs with two outputs and again with one, because dosalias creates the length only
// when a second output is asked for; the text must be the same both ways.
TEST_F(PathFunctions, DosaliasResults) {
    // Exactly max_path - 1 characters: the longest path that fits.
    std::string fits = dir_ + "/";
    // The folder and its slash take 26 characters, so 233 letters bring the path to 259. As a
    // single file name that stays below Linux's limit of 255 bytes.
    fits += std::string(max_path - 1 - fits.size(), 'f');
    ASSERT_EQ(fits.size(), max_path - 1);
    std::ofstream(fits) << "x";
    // At 100013 characters this checks that the argument copy is sized from the argument, not from
    // max_path; stat fails on it, so the input comes back with length 0.
    const std::string huge = "/nonexistent/" + std::string(100000, 'x');
    struct Case {
        const char* name;
        std::string input;
        std::string text;
        double n;
    };
    const Case cases[] = {
        {"folder", "/tmp", "/tmp", 4},
        {"file", file_, file_, double(file_.size())},
        {"longest that fits", fits, fits, double(max_path - 1)},
        {"missing", "/nonexistent", "/nonexistent", 0},
        {"empty", "", "", 0},
        {"spaces", dir_ + "/no such file", dir_ + "/no such file", 0},
        // Exists, but its form does not fit: unchanged, with the length it would need.
        {"past the buffer", long_dir_, long_dir_, double(long_dir_.size() + 1)},
        {"huge and missing", huge, huge, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayPtr path = make_string(c.input);
        MexCall two = call_mex(dosalias, 2, {path.get()});
        ASSERT_FALSE(two.failed) << two.error;
        EXPECT_EQ(text_of(two.outputs[0].get()), c.text);
        ASSERT_NE(two.outputs[1], nullptr);
        EXPECT_TRUE(mxIsDouble(two.outputs[1].get()));
        EXPECT_EQ(mxGetNumberOfElements(two.outputs[1].get()), 1u);
        EXPECT_EQ(mxGetScalar(two.outputs[1].get()), c.n);

        MexCall one = call_mex(dosalias, 1, {path.get()});
        ASSERT_FALSE(one.failed) << one.error;
        EXPECT_EQ(text_of(one.outputs[0].get()), c.text);
    }
}

// The output count is checked before the input count, so a call with neither reports the missing
// output.
TEST_F(PathFunctions, DosaliasErrorsAndOddArguments) {
    ArrayPtr path = make_string("/tmp");
    EXPECT_EQ(call_mex(dosalias, 0, {path.get()}).error, "Expecting to return a file path");
    EXPECT_EQ(call_mex(dosalias, 0).error, "Expecting to return a file path");
    EXPECT_EQ(call_mex(dosalias, 1).error, "Need to specify path");

    // A number is no text: its copy is empty, so nothing converts.
    ArrayPtr number = mex::make_scalar(3);
    // The empty copy makes get_short_path_name return 0 before it reaches stat, and dosalias then
    // gives back that empty input.
    MexCall call = call_mex(dosalias, 2, {number.get()});
    ASSERT_FALSE(call.failed);
    EXPECT_EQ(text_of(call.outputs[0].get()), "");
    EXPECT_EQ(mxGetScalar(call.outputs[1].get()), 0.0);
}

// The rejected replies fail at different points: the exit status, the missing leading slash, the
// length limit, or the stat result. Each must give the empty text and not a MEX error.
TEST_F(PathFunctions, FolderpickReturnsOnlyFileSystemFolders) {
    const std::string relative = "tmp";
    struct Case {
        const char* name;
        const char* reply; // null: prints nothing
        const char* status;
        std::string expected;
    };
    const Case cases[] = {
        {"chosen folder", dir_.c_str(), "0", dir_},
        {"root", "/", "0", "/"},
        {"cancel", nullptr, "1", ""},
        {"cancel after printing", dir_.c_str(), "1", ""},
        {"nothing printed", nullptr, "0", ""},
        {"virtual folder", "computer:///printers", "0", ""},
        {"a file", file_.c_str(), "0", ""},
        {"missing folder", "/nonexistent", "0", ""},
        {"relative path", relative.c_str(), "0", ""},
        {"folder past the buffer", long_dir_.c_str(), "0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the case that prints nothing with status 0 would inherit the folder set by
        // the case before it and return that.
        unsetenv("FAKE_CHOOSER_REPLY");
        EXPECT_EQ(pick(c.reply, c.status), c.expected);
    }
}

// A null title makes pick pass no argument, which selects the default. A number is an argument, so
// its empty copy is used as the title and the default is not.
TEST_F(PathFunctions, FolderpickTitleReachesTheChooserVerbatim) {
    const std::string long_title(10000, 't');
    struct Case {
        const char* name;
        ArrayPtr title;
        std::string shown;
    };
    Case cases[] = {
        {"no argument", nullptr, "Choose directory"},
        {"given", make_string("Choose"), "Choose"},
        // Passed as one argument, never seen by a shell.
        {"shell characters", make_string("a b; echo $(id) 'q' \"d\" `x` > y"),
         "a b; echo $(id) 'q' \"d\" `x` > y"},
        {"long", make_string(long_title), long_title},
        {"not text", mex::make_scalar(5), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick(dir_.c_str(), "0", c.title.get()), dir_);
        // The whole log is compared, so the chooser program has to write one argument per line and
        // start the log afresh in each run.
        EXPECT_EQ(read_file(log_), "--file-selection\n--directory\n--title=" + c.shown + "\n");
    }
}

TEST_F(PathFunctions, FolderpickErrorsAndMissingChooser) {
    EXPECT_EQ(call_mex(folderpick, 0).error, "Expecting to return a file path");
    // The value holds a slash, so PATH is not searched. A chooser that cannot run gives the same
    // empty result as a cancel.
    setenv(folder_chooser_variable, (dir_ + "/no-such-chooser").c_str(), 1);
    EXPECT_EQ(pick(dir_.c_str(), "0"), "");
}

TEST(ShellStandIn, ShortPathBufferRules) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // Four characters plus the NUL fill a length of 5 exactly, and the result excludes the NUL.
    EXPECT_EQ(get_short_path_name("/tmp", buffer, 5), 4u);
    EXPECT_STREQ(buffer, "/tmp");
    // Refilled so that an x in the first place afterwards shows that the call that did not fit
    // wrote nothing.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(get_short_path_name("/tmp", buffer, 4), 5u); // needs 5 with the NUL
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(get_short_path_name("/nonexistent", buffer, sizeof buffer), 0u);
    EXPECT_EQ(get_short_path_name(nullptr, buffer, sizeof buffer), 0u);
}

// The built modules, loaded by file name like a host does, export mexFunction alone.
TEST(PathModules, LoadAndCallTheBuiltModules) {
    // The order matters below: entries[0] is folderpick and entries[1] is dosalias.
    const char* files[] = {FOLDERPICK_MODULE, DOSALIAS_MODULE};
    mex::mex_function entries[2] = {};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i]);
        // RTLD_NOW makes an unresolved function fail here and not at its first call. The handles
        // stay open because the entries are called after the loop.
        void* handle = dlopen(files[i], RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        entries[i] = reinterpret_cast<mex::mex_function>(dlsym(handle, "mexFunction"));
        ASSERT_NE(entries[i], nullptr);

        std::string cmd = std::string("nm -D --defined-only '") + files[i] + "'";
        FILE* nm = popen(cmd.c_str(), "r");
        ASSERT_NE(nm, nullptr);
        std::vector<std::string> exported;
        char line[512];
        while (std::fgets(line, sizeof line, nm) != nullptr) {
            std::string s(line);
            // For a line of nothing but a newline the search gives npos, and npos + 1 is 0, so the
            // whole line is erased. The same wrap below keeps a line without spaces whole.
            s.erase(s.find_last_not_of("\n") + 1);
            exported.push_back(s.substr(s.find_last_of(' ') + 1));
        }
        EXPECT_EQ(pclose(nm), 0);
        EXPECT_EQ(exported, std::vector<std::string>{"mexFunction"});
    }
    ArrayPtr path = make_string("/nonexistent");
    MexCall call = call_mex(entries[1], 2, {path.get()});
    ASSERT_FALSE(call.failed);
    EXPECT_EQ(text_of(call.outputs[0].get()), "/nonexistent");
    EXPECT_EQ(mxGetScalar(call.outputs[1].get()), 0.0);
    EXPECT_EQ(call_mex(entries[1], 1).error, "Need to specify path");
    EXPECT_EQ(call_mex(entries[0], 0).error, "Expecting to return a file path");
}

} // namespace
} // namespace pelidor
