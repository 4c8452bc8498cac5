// ccwrap: path splitting, the command-line round trip that consumes the added quotes, and the
// built program run against a recording fake gcc, a real gcc and no gcc at all.
#include "ccwrap/ccwrap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks ccwrap at two levels. The first tests call the path, quoting and splitting functions
// directly and compare their results with tables of expected words. The CcwrapProgram tests start
// the built executable in a scratch folder, where the PATH given to each run decides whether it
// finds a recording script, the real gcc or nothing. The in-process tables list "gcc" as the first
// word, while the script's record holds just the arguments after it.
extern char** environ;

namespace pelidor::ccwrap {
namespace {

using Words = std::vector<std::string>;

TEST(CcwrapPaths, SplitAcceptsBothSeparators) {
    struct Case {
        const char* path;
        PathParts parts;
    };
    // An extension needs a dot after the last separator, so "dir.d/name" has none, while
    // ".profile" is all extension with an empty fname. The second row also shows that the last dot
    // wins: "a.b.c" gives "a.b" and ".c".
    const Case cases[] = {
        {"src\\mod.c", {"", "src\\", "mod", ".c"}},
        {"C:/work/src/a.b.c", {"C:", "/work/src/", "a.b", ".c"}},
        {"mixed/dir\\f.txt", {"", "mixed/dir\\", "f", ".txt"}},
        {"dir.d/name", {"", "dir.d/", "name", ""}},
        {"-c", {"", "", "-c", ""}},
        {".profile", {"", "", "", ".profile"}},
        {"a/", {"", "a/", "", ""}},
        {"", {"", "", "", ""}},
    };
    for (const Case& c : cases) {
        // Names the failing row, since the checks below report the same source line for every
        // case.
        SCOPED_TRACE(c.path);
        const PathParts p = split_path(c.path);
        EXPECT_EQ(p.drive, c.parts.drive);
        EXPECT_EQ(p.dir, c.parts.dir);
        EXPECT_EQ(p.fname, c.parts.fname);
        EXPECT_EQ(p.ext, c.parts.ext);
    }
    // Long names are fine: no fixed-size part buffers.
    const std::string long_name(5000, 'n');
    EXPECT_EQ(split_path("x/" + long_name + ".c").fname, long_name);

    EXPECT_EQ(make_path("", "", "mod", "obj"), "mod.obj");
    EXPECT_EQ(make_path("", "", "mod", ".obj"), "mod.obj");
    // Each missing piece is filled in: the colon after c, the backslash after dir and the dot
    // before x. The next check shows that a forward slash already there is kept and an empty ext
    // adds no dot.
    EXPECT_EQ(make_path("c", "dir", "f", "x"), "c:dir\\f.x");
    EXPECT_EQ(make_path("C:", "d/", "f", ""), "C:d/f");
}

TEST(CcwrapCommandLine, SplitFollowsTheRunTimeRules) {
    struct Case {
        const char* line;
        Words words;
    };
    // Raw strings, so each backslash counts as written. In a\\\\"b c" the four backslashes halve
    // to two and the quote opens, which keeps the blank inside the word. In a"b"" c d the doubled
    // quote gives a literal one without closing, so the rest of the line belongs to the same word.
    // The quoted program path keeps its single backslashes.
    const Case cases[] = {
        {R"(gcc "a b c" d e)", {"gcc", "a b c", "d", "e"}},
        {R"(gcc "ab\"c" "\\" d)", {"gcc", "ab\"c", "\\", "d"}},
        {R"(gcc a\\\b d"e f"g h)", {"gcc", R"(a\\\b)", "de fg", "h"}},
        {R"(gcc a\\\"b c d)", {"gcc", R"(a\"b)", "c", "d"}},
        {R"(gcc a\\\\"b c" d e)", {"gcc", R"(a\\b c)", "d", "e"}},
        {R"(gcc a"b"" c d)", {"gcc", "ab\" c d"}},
        {R"("c:\my dir\gcc" x\")", {R"(c:\my dir\gcc)", "x\""}},
        {"gcc\t a\t\tb  ", {"gcc", "a", "b"}},
        {R"(gcc "" x)", {"gcc", "", "x"}},
        {R"(gcc "unterminated arg)", {"gcc", "unterminated arg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split_command_line(c.line), c.words);
    }
}

TEST(CcwrapCommandLine, WrappedArgumentsAsGccReceivesThem) {
    EXPECT_EQ(wrap_arguments({"-c", "src\\mod.c"}),
              (Words{"gcc", "\"-c\"", "\"src\\mod.c\"", "-o \"mod.obj\""}));
    EXPECT_EQ(join_command_line({"gcc", "\"-c\"", "-o \"mod.obj\""}), R"(gcc "-c" -o "mod.obj")");

    struct Case {
        const char* name;
        Words args;
        Words received;
    };
    // Any first two characters "-o" suppress the added option, which is why "-objc" gets no object
    // name. The name is taken from the last argument whatever it is, so a final "-c" leads to
    // "-c.obj".
    const Case cases[] = {
        {"object name from the source",
         {"-c", "src\\mod.c"},
         {"gcc", "-c", "src\\mod.c", "-o", "mod.obj"}},
        {"forward slashes",
         {"-c", "lib/x/util.cpp"},
         {"gcc", "-c", "lib/x/util.cpp", "-o", "util.obj"}},
        {"output given", {"-c", "a.c", "-o", "b.o"}, {"gcc", "-c", "a.c", "-o", "b.o"}},
        {"-O2 is no output option", {"-O2", "a.c"}, {"gcc", "-O2", "a.c", "-o", "a.obj"}},
        {"-objc counts as one", {"-objc", "a.c"}, {"gcc", "-objc", "a.c"}},
        {"joined -o", {"-c", "-oout.o", "a.c"}, {"gcc", "-c", "-oout.o", "a.c"}},
        {"last argument an option", {"a.c", "-c"}, {"gcc", "a.c", "-c", "-o", "-c.obj"}},
        {"spaces stay inside",
         {"-c", "my dir/my file.c"},
         {"gcc", "-c", "my dir/my file.c", "-o", "my file.obj"}},
        {"empty argument", {"", "a.c"}, {"gcc", "", "a.c", "-o", "a.obj"}},
        {"inner double quote",
         {"-DNAME=\"x\"", "a.c"},
         {"gcc", "-DNAME=\"x\"", "a.c", "-o", "a.obj"}},
        {"trailing backslash",
         {"-IC:\\inc\\", "a.c"},
         {"gcc", "-IC:\\inc\\", "a.c", "-o", "a.obj"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same join and split that spawn_wait performs, without starting a process.
        EXPECT_EQ(split_command_line(join_command_line(wrap_arguments(c.args))), c.received);
    }
}

// Arguments that would split, join or lose characters if they were only put between quotes: each
// comes back from the command line exactly as given, and so does the object name made from it.
TEST(CcwrapCommandLine, EveryArgumentSurvivesTheRoundTrip) {
    struct Case {
        const char* name;
        std::string arg;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "a.c", R"("a.c")"},
        {"empty", "", R"("")"},
        {"quotes that would open a new argument", R"(y.c" -wrapper "/bin/echo,X)",
         R"("y.c\" -wrapper \"/bin/echo,X")"},
        {"folder ending in a backslash", R"(C:\inc\)", R"("C:\inc\\")"},
        {"backslashes before a quote", R"(a\\"b)", R"("a\\\\\"b")"},
        {"backslashes elsewhere stay single", R"(\\server\share\x.c)", R"("\\server\share\x.c")"},
        {"only a quote", "\"", R"("\"")"},
        {"two quotes", "\"\"", R"("\"\"")"},
        {"tab and spaces", "a\t b  c", "\"a\t b  c\""},
        {"only backslashes", R"(\\\)", R"("\\\\\\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quote_argument(c.arg), c.quoted);
        // The leading "gcc " is needed: the first word is read by the program rule, which would
        // leave the escapes in place.
        EXPECT_EQ(split_command_line("gcc " + quote_argument(c.arg)), (Words{"gcc", c.arg}));
        // Among others, with the output option made from it when it comes last.
        const Words args = {"-I", c.arg, "-c", c.arg};
        // No argument in the table begins with "-o", so the option is added in every case. An
        // empty argument or one ending in a separator has no file name, and the object is then
        // called ".obj".
        const std::string object = make_path("", "", split_path(c.arg).fname, "obj");
        EXPECT_EQ(split_command_line(join_command_line(wrap_arguments(args))),
                  (Words{"gcc", "-I", c.arg, "-c", c.arg, "-o", object}));
    }
}

// --- the built program ---------------------------------------------------------------------

std::string read_file(const std::string& path) {
    // Binary mode keeps the bytes as they are, including the NULs in the log. A file that cannot
    // be opened reads as an empty string, so callers see a missing log as no arguments.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds a fresh scratch folder for each test, with a fake gcc in one subfolder and nothing in
// another. The fake writes its arguments to log_ and exits with the status it is given through the
// environment, so a test can check both directions of the hand-over.
class CcwrapProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/ccwrap_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fake_bin_ = dir_ + "/fakebin";
        empty_bin_ = dir_ + "/emptybin";
        log_ = dir_ + "/gcc.args";
        ASSERT_EQ(mkdir(fake_bin_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(empty_bin_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "/src").c_str(), 0700), 0);
        const std::string gcc = fake_bin_ + "/gcc";
        // The shell's printf repeats its format for every argument and ends each with a NUL, so
        // blanks and quotes inside an argument cannot blur its borders. The temporary stream
        // closes at the end of the statement, which leaves the script complete before it is run.
        std::ofstream(gcc) << "#!/bin/sh\n"
                              "printf '%s\\0' \"$@\" > \"$FAKE_GCC_LOG\"\n"
                              "exit \"${FAKE_GCC_STATUS:-0}\"\n";
        ASSERT_EQ(chmod(gcc.c_str(), 0700), 0);
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    struct Result {
        // Outside the 0 to 255 that an exit status can hold, so a run that never started matches
        // no expected status.
        int status = -1;
        std::string out;
    };

    // Runs ccwrap in the scratch folder with PATH set to path and the fake's settings.
    Result run_ccwrap(const Words& args, const std::string& path, int fake_status = 0) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // The inherited PATH is dropped so that the child sees one entry, the one added below;
            // with two, a lookup could find the wrong one.
            if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
        }
        env.push_back("PATH=" + path);
        env.push_back("FAKE_GCC_LOG=" + log_);
        env.push_back("FAKE_GCC_STATUS=" + std::to_string(fake_status));
        std::vector<char*> envp, argv;
        // Pointers are taken after the last push_back, since growth of env could move the strings
        // and leave them dangling.
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = CCWRAP_EXE;
        // The argument array needs writable char pointers, which the const args cannot give.
        Words arg_copy = args;
        argv.push_back(exe.data());
        for (std::string& a : arg_copy) argv.push_back(a.data());
        argv.push_back(nullptr);

        const std::string out_file = dir_ + "/stdout.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the child before the program starts, so relative sources and object
        // files are looked up and created in dir_. A relative CCWRAP_EXE would be resolved from
        // there too.
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        // Truncation matters when one test runs the program twice: output of the first run must
        // not show up in the second.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        Result r;
        const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // A fatal ASSERT needs a function returning void, so the failure is recorded here and the
        // return below stops the run by hand.
        EXPECT_EQ(rc, 0);
        if (rc != 0) return r;
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        r.status = WEXITSTATUS(status);
        r.out = read_file(out_file);
        return r;
    }

    // Cuts the log at each NUL, so empty arguments are kept as empty words. For "-c", NUL, "a.c",
    // NUL the cuts fall at 2 and 6 and give the two words.
    Words recorded_args() {
        const std::string text = read_file(log_);
        Words words;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\0') {
                words.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        }
        return words;
    }

    std::string dir_, fake_bin_, empty_bin_, log_;
};

TEST_F(CcwrapProgram, FakeGccReceivesSeparateArguments) {
    struct Case {
        const char* name;
        Words args;
        Words received;
        int status;
    };
    // In the row with inner quotes the last separator is the one before echo and no dot follows
    // it, hence "echo,X.obj". The statuses 3 and 200 show that small and large values both come
    // through unchanged.
    const Case cases[] = {
        {"source in a subfolder", {"-c", "src\\mod.c"}, {"-c", "src\\mod.c", "-o", "mod.obj"}, 0},
        {"output given", {"-c", "a.c", "-o", "b.o"}, {"-c", "a.c", "-o", "b.o"}, 0},
        {"last argument an option", {"a.c", "-c"}, {"a.c", "-c", "-o", "-c.obj"}, 0},
        {"status passed on", {"-c", "a b.c"}, {"-c", "a b.c", "-o", "a b.obj"}, 3},
        {"high status passed on", {"-objc", "x.m"}, {"-objc", "x.m"}, 200},
        {"quotes stay inside one file name",
         {"-c", "y.c\" -wrapper \"/bin/echo,X"},
         {"-c", "y.c\" -wrapper \"/bin/echo,X", "-o", "echo,X.obj"},
         0},
        {"folder with a trailing backslash",
         {"-I", "C:\\inc\\", "foo.c"},
         {"-I", "C:\\inc\\", "foo.c", "-o", "foo.obj"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a run that failed to start gcc could pass on the record left by the
        // previous row.
        std::remove(log_.c_str());
        const Result r = run_ccwrap(c.args, fake_bin_, c.status);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(recorded_args(), c.received);
    }
}

TEST_F(CcwrapProgram, UsageWithoutArguments) {
    // The fake gcc is reachable here, so a missing log shows that ccwrap itself stopped, not that
    // the lookup failed.
    const Result r = run_ccwrap({}, fake_bin_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage_text);
    EXPECT_EQ(access(log_.c_str(), F_OK), -1); // gcc never started
}

TEST_F(CcwrapProgram, MissingGccGives255) {
    // The search finds nothing in the empty folder, so spawn_failed comes back as exit status 255.
    // The message goes to stderr, which is not captured, and stdout stays empty.
    const Result r = run_ccwrap({"-c", "a.c"}, empty_bin_);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
}

TEST_F(CcwrapProgram, RealCompileProducesObj) {
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    std::ofstream(dir_ + "/src/mod.c") << "int mod_answer(void) { return 42; }\n";
    std::ofstream(dir_ + "/src/bad.c") << "int broken( {\n";

    // The source lies in src, but the object is expected directly in the scratch folder, because
    // the added name drops the source's folder.
    const Result ok = run_ccwrap({"-c", "src/mod.c"}, path);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "");
    const std::string object = read_file(dir_ + "/mod.obj");
    ASSERT_GE(object.size(), 4u);
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    EXPECT_EQ(object.substr(0, 4), "\x7f"
                                   "ELF");
    EXPECT_EQ(access((dir_ + "/src/mod.o").c_str(), F_OK), -1);

    const Result bad = run_ccwrap({"-c", "src/bad.c"}, path);
    EXPECT_NE(bad.status, 0);
    // 255 would mean that gcc never started; another nonzero status shows that the compiler ran
    // and rejected the source.
    EXPECT_NE(bad.status, 255);
    EXPECT_EQ(access((dir_ + "/bad.obj").c_str(), F_OK), -1);
}

} // namespace
} // namespace pelidor::ccwrap
