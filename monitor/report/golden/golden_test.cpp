// Whole runs of the monitor compared with stored reports, byte for byte. Each case writes a
// configuration record and a specification into a fresh folder, drives the Monitor API and
// compares the full report, the summary and the hazard description file with the files under
// golden/<case>/. Only the clock is fixed; nothing is masked.
// PELIDOR_UPDATE_GOLDEN=1 rewrites the stored files from the current output instead (review
// the difference before committing it).
#include "monitor/lifecycle/monitor.hpp"
#include "monitor/report/report.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pelidor::test {
namespace {

std::tm fixed_clock() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 16;
    t.tm_hour = 8;
    t.tm_min = 30;
    t.tm_sec = 0;
    return t;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Two propositions, an alias and hazards of every outcome.
const char* const SPECIFICATION = "door\n"
                                  "alarm\n"
                                  "*\n"
                                  "*\n"
                                  "both = door & alarm\n"
                                  "*\n"
                                  "h_open = door %door left open%\n"
                                  "h_both = both %door and alarm together%\n"
                                  "h_never = both & (! door)\n";

const char* const SPECIFICATION_DETECTED = "door\n"
                                           "alarm\n"
                                           "*\n"
                                           "*\n"
                                           "both = door & alarm\n"
                                           "*\n"
                                           "h_open = door %door left open%\n"
                                           "h_both = (door | alarm) & (! (! both))\n";

// Past windows at the start of a run: known from the first observation on.
const char* const SPECIFICATION_RUN_START = "door\n"
                                            "alarm\n"
                                            "*\n"
                                            "*\n"
                                            "*\n"
                                            "h_recent = door & (! (P[0,5] alarm)) %door open "
                                            "without a recent alarm%\n"
                                            "h_held = ! (door S[0,100] alarm) %door not held open "
                                            "since an alarm%\n"
                                            "h_always = P[0,10] (! door) %door closed lately%\n";

struct Step {
    double date;
    int door;
    int alarm;
};

struct Case {
    const char* name;   // folder under golden/
    const char* record; // configuration record after the model name
    const char* specification;
    int solver_variable_step;
    std::vector<Step> steps;
    bool closure; // monitor_closure after the steps
};

const Case CASES[] = {
    // Every hazard detected: the run ends by itself with the short trailer.
    {"all_detected",
     "0 none nogarb plant.spec run quiet VS 0 1 0",
     SPECIFICATION_DETECTED,
     1,
     {{0, 0, 0}, {1, 1, 0}, {2.5, 1, 1}, {3, 0, 0}},
     true},
    // Verbose listings, an alias shared by two hazards, one hazard never holding.
    {"verbose_clean",
     "0 none nogarb plant.spec run Verbose VS 0 1 0",
     SPECIFICATION,
     1,
     {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {4, 0, 0}},
     true},
    // Fixed step on a variable-step solver, garbage on, closure by the stop date at step 3.
    {"fixed_step",
     "0 3 garb plant.spec run quiet FS 0 1 0",
     SPECIFICATION,
     1,
     {{0.5, 0, 0}, {0.6, 0, 1}, {0.7, 1, 1}, {0.8, 1, 0}, {0.9, 1, 1}},
     false},
    // Verbose listings of past windows and a since from the first observation on.
    {"run_start",
     "0 none nogarb plant.spec run Verbose VS 0 1 0",
     SPECIFICATION_RUN_START,
     1,
     {{0, 1, 1}, {1, 1, 0}, {2, 1, 0}, {13, 1, 0}},
     true},
    // Closure before any observation reached the start date.
    {"before_start",
     "5 none nogarb plant.spec run Verbose VS 0 1 0",
     SPECIFICATION,
     0,
     {{1, 1, 1}, {2, 1, 1}},
     true},
};

const char* const COMPARED[] = {"run_full.html", "run.html", "alias_description_map.txt"};

class GoldenTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pelidor_golden_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        previous_folder_ = cwd;
        ASSERT_EQ(::chdir(folder_.c_str()), 0);
        // Never read: the configuration sits in the working folder. Fixed so that the image
        // reference of the header is stable.
        ::setenv("PELIDOR", "/opt/pelidor", 1);
        set_report_clock(fixed_clock);
    }
    void TearDown() override {
        set_report_clock(nullptr);
        ASSERT_EQ(::chdir(previous_folder_.c_str()), 0);
        EXPECT_EQ(std::system(("rm -rf '" + folder_ + "'").c_str()), 0);
    }
    std::string folder_;
    std::string previous_folder_;
};

TEST_P(GoldenTest, ReportsMatchStoredFiles) {
    const Case& c = GetParam();
    write_file("pelidor.conf", std::string("model ") + c.record + "\n");
    write_file("plant.spec", c.specification);
    ASSERT_EQ(monitor_init("model", c.solver_variable_step), 0u)
        << read_file("run_full.html") << read_file("pelidor_error_log.html");
    for (const Step& s : c.steps) {
        monitor_set_proposition(0, s.door);
        monitor_set_proposition(1, s.alarm);
        monitor_step(s.date);
    }
    if (c.closure) monitor_closure();
    EXPECT_FALSE(monitor_running());

    const std::string golden = std::string(PELIDOR_REPORT_GOLDEN_DIR) + "/" + c.name;
    const bool update = std::getenv("PELIDOR_UPDATE_GOLDEN") != nullptr;
    struct stat st {};
    if (!update && ::stat(golden.c_str(), &st) != 0)
        FAIL() << "no stored reports for " << c.name
               << "; record them with PELIDOR_UPDATE_GOLDEN=1 and review them";
    for (const char* file : COMPARED) {
        SCOPED_TRACE(file);
        const std::string produced = read_file(file);
        if (update) {
            ::mkdir(golden.c_str(), 0755);
            write_file(golden + "/" + file, produced);
            continue;
        }
        EXPECT_EQ(::stat((golden + "/" + file).c_str(), &st), 0) << "no stored " << file;
        EXPECT_EQ(produced, read_file(golden + "/" + file));
    }
    // The dated copies carry the stamp of the fixed clock.
    EXPECT_EQ(read_file("run_2026_12_16_8h_30min_0s.html"), read_file("run.html"));
    EXPECT_EQ(read_file("run_2026_12_16_8h_30min_0s_full.html"), read_file("run_full.html"));
}

INSTANTIATE_TEST_SUITE_P(Runs, GoldenTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace pelidor::test

namespace pelidor::test {
namespace {

// Two hazard positions on one node keep their own names and descriptions in every report.
// Disabled until the parse hands over the name and description of each position (the hazard
// list holds nodes only, and a node keeps the last hazard name given to it).
TEST_F(GoldenTest, HazardsSharingANodeKeepTheirOwnNames) {
    write_file("pelidor.conf", "model 0 none nogarb plant.spec run quiet VS 0 1 0\n");
    write_file("plant.spec", "door\n*\n*\n*\nh_first = door %first one%\nh_second = door\n");
    ASSERT_EQ(monitor_init("model", 1), 0u);
    monitor_set_proposition(0, 1);
    monitor_step(0);
    EXPECT_FALSE(monitor_running());
    const std::string full = read_file("run_full.html");
    EXPECT_NE(full.find("<A href=\"#form_0\">h_first</A>"), std::string::npos);
    EXPECT_NE(full.find("<A href=\"#form_1\">h_second</A>"), std::string::npos);
    EXPECT_NE(full.find("<B>h_first</B></FONT> detected"), std::string::npos);
    EXPECT_EQ(read_file("alias_description_map.txt"),
              "h_first :  first one \n\n\n liste python des hazards:\n\n[h_first,h_second]");
}

} // namespace
} // namespace pelidor::test

namespace pelidor::test {
namespace {

// Text from outside (model name, installation folder, file names, descriptions, names quoted in
// messages, library names in formulas) reaches the reports as text, never as markup; the hazard
// description file is plain text and keeps it as written.
TEST_F(GoldenTest, OutsideTextIsWrittenAsText) {
    struct Case {
        const char* name;
        std::string spec;
        uint32_t status;                                          // of monitor_init
        std::vector<std::pair<std::string, std::string>> present; // file, text
        std::vector<std::string> absent;                          // in either report
    };
    const std::string summary = "r<&>.html";
    const std::string full = "r<&>_full.html";
    const Case cases[] = {
        {"a run",
         "door\n*\nx\n*\nw [2] x 'double_cst' 3\nbig = '>' w\n*\n"
         "h_img = door %<img src=x onerror=alert(1)>%\nh_big = big & door %a & \"b\"%\n",
         0,
         {{full, "Model Name : mo&lt;d&amp;&quot;el&gt;"},
          {full, "<IMG src=file:///opt/pe%20%22li%22%20%3Cdor%3E%20%26x/pelidor.jpg ALT="},
          {full, "<TITLE>./r&lt;&amp;&gt;.html</TITLE>"},
          {full, "Specification file name : ./p&lt;&amp;&gt;.spec"},
          {full, "<A href=\"./r&lt;&amp;&gt;.html\">Summary</A>"},
          {full, "'&gt;' ("},
          {summary, "<TITLE>./r&lt;&amp;&gt;.html</TITLE>"},
          {summary, "<TD><i> &nbsp  &lt;img src=x onerror=alert(1)&gt;  &nbsp </i></TD>"},
          {summary, "<TD><i> &nbsp  a &amp; &quot;b&quot;  &nbsp </i></TD>"},
          {summary, "<A href=\"./r&lt;&amp;&gt;_full.html#form_0\">"},
          {"alias_description_map.txt", "h_img :  <img src=x onerror=alert(1)> \n"}},
         {"<img", "<dor>", "'>'", "mo<d", "r<&>", "p<&>", "\"b\""}},
        {"a parse error",
         "door\n*\n*\n*\nh = 'x<b>y' door\n",
         MONITOR_PARSE_FAILED,
         {{full, "Unkown user function x&lt;b&gt;y !!"},
          {full, "Fatal parsing error in ./p&lt;&amp;&gt;.spec !!"},
          {full, "Invalid sequence: x&lt;b&gt;y"}},
         {"<b>", "p<&>"}},
    };
    ::setenv("PELIDOR", "/opt/pe \"li\" <dor> &x", 1);
    write_file("pelidor.conf", "mo<d&\"el> 0 none nogarb p<&>.spec r<&> Verbose VS 0 1 0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("p<&>.spec", c.spec);
        ASSERT_EQ(monitor_init("mo<d&\"el>", 1), c.status) << read_file(full);
        if (c.status == 0) {
            monitor_set_proposition(0, 1);
            const double x = 5;
            monitor_set_signal(0, &x);
            monitor_step(0);
            EXPECT_FALSE(monitor_running()) << "both hazards detected";
        }
        for (const auto& [file, text] : c.present) {
            EXPECT_NE(read_file(file).find(text), std::string::npos) << file << ": " << text;
        }
        for (const std::string& text : c.absent) {
            for (const std::string& file : {full, summary}) {
                EXPECT_EQ(read_file(file).find(text), std::string::npos) << file << ": " << text;
            }
        }
        std::remove(summary.c_str());
    }
}

} // namespace
} // namespace pelidor::test
