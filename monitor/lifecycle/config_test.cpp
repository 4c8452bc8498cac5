// Installation folder lookup, configuration records, the error log chain and output file names.
// Every test runs in its own temporary working folder with PELIDOR pointing at a temporary
// installation folder; the current folder and the variable are restored afterwards.
#include "monitor/lifecycle/config.hpp"

#include "monitor/exact/apf.hpp"
#include "monitor/lifecycle/monitor.hpp"
#include "monitor/stream/report_stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace pelidor {
namespace {

namespace fs = std::filesystem;

// The whole text expected in the error log. It joins the first line passed by
// find_installation_folder and the pieces written by write_undefined_explanation, in the order
// they are written. The comparison covers the complete file, so a change to any of those pieces
// must be repeated here.
const std::string kUndefinedExplanation =
    "\n<BR>\n<BR>PELIDOR environment variable is not defined in your system !!\n<BR>\n<BR>"
    "\n<BR>\n<BR>This variable should be defined and its value being the path of the folder "
    "containing those files:\n<BR>pelidor.jpg\n<BR>"
    "\n<BR>\n<BR>For Windows: parameters->system->advanced->environment variables\n<BR>"
    "\n<BR>\n<BR>For Linux: modify your .basrc";

// Binary mode keeps "\r\n" as written, which the CRLF record case depends on. An existing file is
// replaced, and the stream is flushed and closed on return, so the reader called next sees the
// full text.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// text comparison rather than as an error here.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Isolates state that belongs to the whole process: the current folder, the PELIDOR variable, the
// report stream with its failure counts, and the settings kept inside the configuration module.
// SetUp saves the first two before changing them and TearDown puts them back. Settings other than
// the four exact numbers are not reset between tests, so a test must load a record before it looks
// at them.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because read_configuration builds exact numbers and needs apf_init to have
        // run.
        apf_init();
        old_cwd_ = fs::current_path();
        // The value is copied at once, since the setenv call below may invalidate the pointer
        // returned by getenv.
        if (const char* value = std::getenv("PELIDOR")) old_pelidor_ = value;
        // A writable array rather than a pointer to a literal: mkdtemp replaces the X characters
        // in place, and the result is then used as the folder name.
        char pattern[] = "/tmp/pelidor_config_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        work_ = root_ / "work";
        install_ = root_ / "install";
        fs::create_directories(work_);
        fs::create_directories(install_);
        // The configuration file and the error log are opened by relative paths, so this step is
        // what makes them land in the temporary folder.
        fs::current_path(work_);
        setenv("PELIDOR", install_.c_str(), 1);
        // A stream still open from earlier would make open_error_log keep it instead of creating a
        // log in this test's folder.
        report_stream_close();
        // Several tests compare the failure counts with exact numbers, which holds only when
        // counting starts from zero.
        report_failures_reset();
    }

    void TearDown() override {
        // Closed while its file still exists and before the folder is removed.
        report_stream_close();
        // Drops the references the settings hold before apf_collect runs, so that no number from
        // this test stays referenced by the module.
        config_release_numbers();
        apf_collect();
        // The process must leave the temporary folder before it is deleted; otherwise the next
        // test could not determine its current folder when saving it.
        fs::current_path(old_cwd_);
        if (old_pelidor_) {
            setenv("PELIDOR", old_pelidor_->c_str(), 1);
        } else {
            unsetenv("PELIDOR");
        }
        fs::remove_all(root_);
    }

    // Finds the installation folder and reads the record of `name`; returns the reader's result.
    int load(const char* name, uint32_t& status) {
        // An EXPECT, so the record is still read when the lookup fails. The lookup also gives
        // read_configuration the installation path it falls back to.
        EXPECT_EQ(find_installation_folder(), 1);
        // read_configuration only adds bits to the status, so a value left from an earlier call
        // would be mixed into the result.
        status = 0;
        return read_configuration(name, status);
    }

    fs::path old_cwd_;
    // Empty when the variable was not set at all, which differs from a variable set to an empty
    // text: the first is restored with unsetenv, the second with setenv.
    std::optional<std::string> old_pelidor_;
    fs::path root_, work_, install_;
};

// ---- installation folder ---------------------------------------------------------------------

TEST_F(ConfigTest, InstallationFolderFromVariable) {
    setenv("PELIDOR", "/opt/pelidor tools", 1);
    ASSERT_EQ(find_installation_folder(), 1);
    const InstallationData& data = installation_data();
    EXPECT_TRUE(data.defined);
    EXPECT_EQ(data.folder, "/opt/pelidor tools");
    // The third slash is the leading one of the absolute folder path. The space stays as it is,
    // because the folder is joined in without any escaping.
    EXPECT_EQ(data.image_reference, "file:///opt/pelidor tools/pelidor.jpg");
    EXPECT_EQ(data.configuration_path, "/opt/pelidor tools/pelidor.conf");
    EXPECT_EQ(report_stream(), nullptr) << "a found folder opens no error log";
    EXPECT_FALSE(fs::exists("pelidor_error_log.html"));
}

TEST_F(ConfigTest, UndefinedInstallationFolderExplainsInErrorLog) {
    struct Case {
        const char* name;
        std::optional<std::string> value; // nullopt: variable unset
    };
    // Both cases take the same path: find_installation_folder stores an unset variable as the text
    // "(null)" and then tests for that text.
    const Case cases[] = {{"unset", std::nullopt}, {"text (null)", std::string("(null)")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) {
            setenv("PELIDOR", c.value->c_str(), 1);
        } else {
            unsetenv("PELIDOR");
        }
        EXPECT_EQ(find_installation_folder(), 0);
        EXPECT_FALSE(installation_data().defined);
        ASSERT_NE(report_stream(), nullptr);
        // Closing flushes the log so that it can be read back, and lets the second case create its
        // own log instead of adding to this one.
        report_stream_close();
        EXPECT_EQ(read_file("pelidor_error_log.html"), kUndefinedExplanation);
    }
}

TEST_F(ConfigTest, InstallationFolderLengthLimit) {
    // "file://<folder>/pelidor.jpg" is the longest text built from the folder: 19 more characters.
    const std::string fits(PATH_MAX_CHARS - 19, 'd');
    setenv("PELIDOR", fits.c_str(), 1);
    EXPECT_EQ(find_installation_folder(), 1);
    EXPECT_EQ(installation_data().image_reference.size(), PATH_MAX_CHARS);

    // With 237 characters the folder and the configuration path (250) are still within the limit;
    // the image reference, at 256, is what causes the refusal.
    const std::string too_long = fits + "d";
    setenv("PELIDOR", too_long.c_str(), 1);
    EXPECT_EQ(find_installation_folder(), 0);
    EXPECT_FALSE(installation_data().defined);
    report_stream_close();
    const std::string log = read_file("pelidor_error_log.html");
    EXPECT_NE(log.find("PELIDOR environment variable is too long"), std::string::npos) << log;
}

// ---- configuration records -------------------------------------------------------------------

struct Expected {
    // Numbers are compared as doubles without tolerance, so a value here must be the same double
    // that the text in the record converts to.
    double start;
    bool stop_none;
    double stop; // when not "none"
    bool garbage;
    std::string specification_path;
    std::string report_name;
    bool verbose;
    bool fixed_step;
    double reserved;
    double sampling_period;
    int32_t compact_mode;
};

// Checks the module's current settings, so it serves both after a successful read and after a
// refused one, where the previous values must still be there. The ASSERTs leave this helper alone;
// the calling test goes on.
void expect_settings(const Expected& e) {
    const ConfigSettings& s = config_settings();
    ASSERT_NE(s.start_date, nullptr);
    ASSERT_NE(s.stop_date, nullptr);
    EXPECT_EQ(apf_to_double(s.start_date), e.start);
    if (e.stop_none) {
        // Compares pointers, not values. "none" is stored as the shared apf_max object, whose
        // double value is DBL_MAX, so a stop date written as DBL_MAX would look the same by value.
        // The "largest values" case relies on this distinction.
        EXPECT_EQ(s.stop_date, apf_max);
    } else {
        EXPECT_NE(s.stop_date, apf_max);
        EXPECT_EQ(apf_to_double(s.stop_date), e.stop);
    }
    EXPECT_EQ(s.garbage, e.garbage);
    EXPECT_EQ(s.specification_path, e.specification_path);
    EXPECT_EQ(s.report_name, e.report_name);
    // The "./" comes from the output folder, which is the working folder in these tests.
    EXPECT_EQ(s.summary_path, "./" + e.report_name + ".html");
    EXPECT_EQ(s.full_report_path, "./" + e.report_name + "_full.html");
    EXPECT_EQ(s.verbose, e.verbose);
    EXPECT_EQ(s.fixed_step, e.fixed_step);
    EXPECT_EQ(apf_to_double(s.reserved), e.reserved);
    EXPECT_EQ(apf_to_double(s.sampling_period), e.sampling_period);
    EXPECT_EQ(s.compact_mode, e.compact_mode);
}

TEST_F(ConfigTest, RecordsAreFoundAndRead) {
    struct Case {
        const char* name;
        const char* file;
        const char* model;
        Expected expected;
    };
    // The cases where the name also stands inside other records depend on counting eleven tokens
    // per record. In "a m m m m m m m 0 1 0" the first m has place 1, so it is a field; after the
    // tenth field the place returns to 0 and the next token is compared as a name. Dropping one
    // field from such a line would shift every record after it.
    const Case cases[] = {
        {"one line",
         "brake 0 none garb brake.spec brake_report Verbose VS 0 0.01 0\n",
         "brake",
         {0, true, 0, true, "./brake.spec", "brake_report", true, false, 0, 0.01, 0}},
        {"mid-file, spread over lines with tabs and CRLF",
         "other 1 2 no o.spec o V FS 0 1 0\r\n"
         "\tbrake\r\n 2.5 \t 10\r\ngarb b.spec\n\nrep Verbose FS 3 0.5 7\r\n"
         "last 0 none garb l.spec l Verbose FS 0 1 0\n",
         "brake",
         {2.5, false, 10, true, "./b.spec", "rep", true, true, 3, 0.5, 7}},
        {"first of two records wins",
         "m 1 5 garb first.spec first Verbose FS 0 0.1 1\n"
         "m 2 6 no second.spec second no no 0 0.2 0\n",
         "m",
         {1, false, 5, true, "./first.spec", "first", true, true, 0, 0.1, 1}},
        {"a field equal to the name never starts a record",
         "other 0 none garb o.spec m Verbose FS 0 1 0\n"
         "m 3 4 garb m.spec mrep Verbose FS 0 1 0\n",
         "m",
         {3, false, 4, true, "./m.spec", "mrep", true, true, 0, 1, 0}},
        {"the name as every field of other records",
         "a m m m m m m m 0 1 0\nb 0 m garb m m m m m m m\n"
         "m 0 none no m m Verbose VS 1 2 3\n",
         "m",
         {0, true, 0, false, "./m", "m", true, false, 1, 2, 3}},
        {"other keyword texts select the off settings",
         "k 0 none no k.spec k Verbosity FSX 0 1 0\n",
         "k",
         {0, true, 0, false, "./k.spec", "k", false, false, 0, 1, 0}},
        {"names are case-sensitive",
         "K 0 none garb K.spec K Verbose FS 0 1 0\n"
         "k 0 7 no k.spec k no no 0 1 0\n",
         "k",
         {0, false, 7, false, "./k.spec", "k", false, false, 0, 1, 0}},
        {"numbers in every form read whole",
         "n 1.5e1 -.25 no n.spec n no no -2.5 0x10 -3\n",
         "n",
         {15, false, -0.25, false, "./n.spec", "n", false, false, -2.5, 16, -3}},
        {"largest values",
         "n -1.7976931348623157e308 1.7976931348623157e308 no n n no no 0 1 2147483647\n",
         "n",
         {-DBL_MAX, false, DBL_MAX, false, "./n", "n", false, false, 0, 1, INT32_MAX}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("pelidor.conf", c.file);
        uint32_t status = 0;
        // An ASSERT in the loop ends the whole test, since checking settings after a failed read
        // would compare those of the previous case.
        ASSERT_EQ(load(c.model, status), 1);
        EXPECT_EQ(status, 0u);
        // A name met inside an earlier record is noted during the search but reported only if no
        // record is found, so the problem stays empty in those cases too.
        EXPECT_TRUE(configuration_problem().empty());
        expect_settings(c.expected);
    }
}

TEST_F(ConfigTest, WorkingFolderFileHidesInstallationFile) {
    const char* record = "m 0 none garb m.spec m Verbose FS 0 1 0\n";
    struct Case {
        const char* name;
        // Null leaves the file out, while "" creates an empty one. The difference matters because
        // the choice between the two files depends on whether the first can be opened, not on what
        // it contains.
        const char* working_file;      // null: none
        const char* installation_file; // null: none
        int result;
        uint32_t status;
    };
    const Case cases[] = {
        {"installation file used when the working folder has none", nullptr, record, 1, 0},
        {"working file without the record hides the installation one", "x 0 1 no x x x x 0 1 0\n",
         record, 0, MONITOR_NO_RECORD},
        {"empty working file hides it too", "", record, 0, MONITOR_NO_RECORD},
        {"no file anywhere", nullptr, nullptr, 0, MONITOR_NO_CONFIGURATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files from the previous case must go first, or a case that wants no file would find the
        // old one. Removing a file that does not exist is not an error.
        fs::remove(work_ / "pelidor.conf");
        fs::remove(install_ / "pelidor.conf");
        if (c.working_file) write_file(work_ / "pelidor.conf", c.working_file);
        if (c.installation_file) write_file(install_ / "pelidor.conf", c.installation_file);
        uint32_t status = 0;
        EXPECT_EQ(load("m", status), c.result);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(ConfigTest, UndefinedInstallationFolderStillReadsWorkingFile) {
    unsetenv("PELIDOR");
    // The failed lookup resets the installation data, so read_configuration has only the working
    // folder's file to try.
    EXPECT_EQ(find_installation_folder(), 0);
    // The failed lookup opened the error log as the report stream; it is closed here as its caller
    // is expected to do.
    report_stream_close();
    uint32_t status = 0;
    EXPECT_EQ(read_configuration("m", status), 0);
    EXPECT_EQ(status, MONITOR_NO_CONFIGURATION);
    write_file("pelidor.conf", "m 0 none garb m.spec m Verbose FS 0 1 0\n");
    // The assignment runs before the call and yields the variable itself, so the bit set by the
    // first read is cleared and the reference parameter still binds to it.
    EXPECT_EQ(read_configuration("m", status = 0), 1);
}

TEST_F(ConfigTest, RejectedRecordKeepsPreviousSettings) {
    write_file("pelidor.conf", "good 4 8 garb g.spec g Verbose FS 0 0.5 1\n");
    uint32_t status = 0;
    ASSERT_EQ(load("good", status), 1);
    // Mirrors the "good" record loaded above. Each refused read below must leave exactly these
    // values in place.
    const Expected previous{4, false, 8, true, "./g.spec", "g", true, true, 0, 0.5, 1};

    const std::string name131(MODEL_NAME_MAX_CHARS, 'A');
    // "0." and 29 zeros make 31 characters, the longest date accepted. The cases add a "1" to
    // reach 32.
    const std::string date31 = "0." + std::string(DATE_FIELD_MAX_CHARS - 2, '0');
    struct Case {
        const char* name;
        std::string file;
        std::string model;
        const char* problem; // expected part of the explanation; null: none
    };
    const Case cases[] = {
        {"record cut short", "m 0 none garb\nm.spec m Verbose\n", "m",
         "File ./pelidor.conf, line 1: the record for m is cut short by the end of the file: 6 "
         "of its 10 fields are present"},
        {"name missing", "x 0 none garb x.spec x Verbose FS 0 1 0\n", "m", nullptr},
        {"long token is never split to match", name131 + "B 0 none garb m.spec m V FS 0 1 0\n",
         name131, nullptr},
        {"start date longer than 31", "m " + date31 + "1 none garb m.spec m V FS 0 1 0\n", "m",
         "line 1: the start date of the record for m is longer than 31 characters"},
        {"stop date longer than 31", "m 0\n" + date31 + "1 garb m.spec m V FS 0 1 0\n", "m",
         "line 2: the stop date of the record for m is longer than 31 characters"},
        {"specification file name over 255",
         "m 0 none garb " + std::string(256, 's') + " m V FS 0 1 0\n", "m",
         "the specification file name of the record for m is longer than 255"},
        {"specification path over 255",
         "m 0 none garb " + std::string(254, 's') + " m V FS 0 1 0\n", "m",
         "the specification path of the record for m is longer than 255"},
        {"full report path over 255",
         "m 0 none garb m.spec " + std::string(244, 'r') + " V FS 0 1 0\n", "m",
         "the full report path of the record for m is longer than 255"},
        {"the name only inside a record",
         "a 0 none garb a.spec a V FS 0 1\nm 0 none garb m.spec m V FS 0 1 0\n", "m",
         "line 2: m stands there inside another record, not at the start of one (a record is "
         "the name and its 10 fields): if it is meant to start one, an earlier record misses a "
         "field or has one too many"},
        {"start date NONE", "m NONE none garb m.spec m V FS 0 1 0\n", "m",
         "line 1: the start date of the record for m is not a finite number: NONE"},
        {"start date none", "m none none garb m.spec m V FS 0 1 0\n", "m",
         "line 1: the start date of the record for m is not a finite number: none"},
        {"stop date never", "m 0\nnever garb m.spec m V FS 0 1 0\n", "m",
         "line 2: the stop date of the record for m is neither none nor a finite number: never"},
        {"stop date None", "m 0 None garb m.spec m V FS 0 1 0\n", "m",
         "line 1: the stop date of the record for m is neither none nor a finite number: None"},
        {"stop date -", "m 0 - garb m.spec m V FS 0 1 0\n", "m",
         "the stop date of the record for m is neither none nor a finite number: -"},
        {"stop date inf", "m 0 inf garb m.spec m V FS 0 1 0\n", "m",
         "the stop date of the record for m is neither none nor a finite number: inf"},
        {"start date with text after the number", "m 1.5e1xyz none no m.spec m V FS 0 1 0\n", "m",
         "the start date of the record for m is not a finite number: 1.5e1xyz"},
        {"start date -inf", "m -inf none no m.spec m V FS 0 1 0\n", "m",
         "the start date of the record for m is not a finite number: -inf"},
        {"start date beyond doubles", "m 1e999 none no m.spec m V FS 0 1 0\n", "m",
         "the start date of the record for m is not a finite number: 1e999"},
        {"reserved number nan", "m 0 none no m.spec m V FS\nnan 1 0\n", "m",
         "line 2: the reserved number of the record for m is not a finite number: nan"},
        {"sampling period NONE", "m 0 none no m.spec m V FS 0 NONE 0\n", "m",
         "the sampling period of the record for m is not a finite number: NONE"},
        {"sampling period empty-looking", "m 0 none no m.spec m V FS 0 . 0\n", "m",
         "the sampling period of the record for m is not a finite number: ."},
        {"compact mode nan", "m 0 none no m.spec m V FS 0 1 nan\n", "m",
         "the compact mode of the record for m is not a whole number within 32 bits: nan"},
        {"compact mode a fraction", "m 0 none no m.spec m V FS 0 1 -3.9\n", "m",
         "the compact mode of the record for m is not a whole number within 32 bits: -3.9"},
        {"compact mode beyond 32 bits", "m 0 none no m.spec m V FS 0 1 2147483648\n", "m",
         "the compact mode of the record for m is not a whole number within 32 bits: "
         "2147483648"},
        {"lower-case verbose", "m 0 none garb m.spec m verbose FS 0 1 0\n", "m",
         "the verbosity keyword of the record for m is verbose: keywords are written Verbose "
         "exactly"},
        {"lower-case vs", "m 0 none garb m.spec m Verbose\nvs 0 1 0\n", "m",
         "line 2: the time-mode keyword of the record for m is vs: keywords are written VS "
         "exactly"},
        {"lower-case fs", "m 0 none garb m.spec m Verbose fs 0 1 0\n", "m",
         "the time-mode keyword of the record for m is fs: keywords are written FS exactly"},
        {"capital Garb", "m 0 none Garb m.spec m Verbose FS 0 1 0\n", "m",
         "the garbage keyword of the record for m is Garb: keywords are written garb exactly"},
        {"HTML in a refused value", "m 0 <b>&\"x\" garb m.spec m Verbose FS 0 1 0\n", "m",
         "neither none nor a finite number: &lt;b&gt;&amp;&quot;x&quot;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("pelidor.conf", c.file);
        status = 0;
        // Calls the reader directly instead of load: the installation folder was already looked up
        // for the "good" record, and the working folder's file is opened first.
        EXPECT_EQ(read_configuration(c.model.c_str(), status), 0);
        // Compared as a whole, so a further bit such as MONITOR_NO_CONFIGURATION would also fail
        // the test.
        EXPECT_EQ(status, MONITOR_NO_RECORD);
        if (c.problem) {
            EXPECT_NE(configuration_problem().find(c.problem), std::string::npos)
                << configuration_problem();
            // The opening "\n<BR>\n<BR>" takes positions 0 to 9, so a search from 10 finds any
            // line break within the message itself.
            EXPECT_EQ(configuration_problem().find('\n', 10), std::string::npos)
                << "one line after the breaks";
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a test of the prefix.
            EXPECT_EQ(configuration_problem().rfind("\n<BR>\n<BR>File ./pelidor.conf, line ", 0),
                      0u);
        } else {
            EXPECT_TRUE(configuration_problem().empty());
        }
        // Holds because read_configuration assigns to the settings only after every field has
        // passed its checks.
        expect_settings(previous);
    }
    status = 0;
    // A null name skips the search and counts as a missing record. The file of the last case is
    // still in place; without one the status would be MONITOR_NO_CONFIGURATION instead.
    EXPECT_EQ(read_configuration(nullptr, status), 0);
    EXPECT_EQ(status, MONITOR_NO_RECORD);

    // A model name longer than the block keeps is refused, not cut down to the name of the
    // record below.
    write_file("pelidor.conf", name131 + " 0 none garb m.spec m Verbose FS 0 1 0\n");
    // The names have 132 and 134 characters. The second also shows that the name is escaped for
    // HTML in the message, while the length is measured on the raw text.
    for (const std::string& model : {name131 + "B", name131 + "<i>"}) {
        status = 0;
        EXPECT_EQ(read_configuration(model.c_str(), status), 0);
        EXPECT_EQ(status, MONITOR_NO_RECORD);
        EXPECT_EQ(configuration_problem(), "\n<BR>\n<BR>The model name " + name131 +
                                               (model.back() == 'B' ? "B" : "&lt;i&gt;") +
                                               " is longer than 131 characters: rename the model");
        expect_settings(previous);
    }
}

TEST_F(ConfigTest, LengthLimitsAreInclusive) {
    const std::string name131(MODEL_NAME_MAX_CHARS, 'A');
    // "0.", 28 zeros and a "5" make 31 characters. The last digit is the only one that is not
    // zero, so losing it would turn the date into 0 and fail the check below.
    const std::string date31 = "0." + std::string(DATE_FIELD_MAX_CHARS - 3, '0') + "5";
    const std::string spec253(253, 's');   // "./" + 253 = 255
    const std::string report243(243, 'r'); // "./" + 243 + "_full.html" = 255
    // Longer than the limit for dates, yet accepted: keyword fields have no length check, and a
    // text that is not the keyword selects the off setting.
    const std::string long_keyword(40, 'x');
    write_file("pelidor.conf", name131 + " " + date31 + " " + date31 + " " + long_keyword + " " +
                                   spec253 + " " + report243 + " " + long_keyword + " " +
                                   long_keyword + " 0 1 0\n");
    uint32_t status = 0;
    ASSERT_EQ(load(name131.c_str(), status), 1);
    const ConfigSettings& s = config_settings();
    EXPECT_EQ(apf_to_double(s.start_date), 0.5e-28);
    EXPECT_EQ(s.specification_path.size(), PATH_MAX_CHARS);
    EXPECT_EQ(s.full_report_path.size(), PATH_MAX_CHARS);
    EXPECT_FALSE(s.garbage || s.verbose || s.fixed_step);
}

// The record has "none" as its stop date on purpose, so that the release also covers the reference
// to the shared apf_max.
TEST_F(ConfigTest, ReleasingNumbersClearsSettings) {
    write_file("pelidor.conf", "m 1 none garb m.spec m Verbose FS 2 3 0\n");
    uint32_t status = 0;
    ASSERT_EQ(load("m", status), 1);
    config_clear_specification_path();
    config_release_numbers();
    const ConfigSettings& s = config_settings();
    EXPECT_TRUE(s.specification_path.empty());
    EXPECT_EQ(s.start_date, nullptr);
    EXPECT_EQ(s.stop_date, nullptr);
    EXPECT_EQ(s.reserved, nullptr);
    EXPECT_EQ(s.sampling_period, nullptr);
    // The settings held apf_max like any other counted number. Dropping that reference must leave
    // the shared object usable for later records.
    EXPECT_EQ(apf_to_double(apf_max), DBL_MAX) << "releasing a none stop date keeps apf_max";
}

// ---- error log and report stream -------------------------------------------------------------

TEST_F(ConfigTest, ErrorLogIsCreatedAnewOnlyWhenNoStreamIsOpen) {
    // Old text that must be gone at the end, which shows that opening the log replaces the file
    // instead of appending to it.
    write_file("pelidor_error_log.html", "old content");
    open_error_log();
    std::FILE* log = report_stream();
    ASSERT_NE(log, nullptr);
    EXPECT_NE(log, stdout);
    report_write("first");
    open_error_log(); // already open: kept
    EXPECT_EQ(report_stream(), log);
    report_printf(" %s %d", "second", 2);
    // Both writes must be flushed to the file before it is read back.
    report_stream_close();
    EXPECT_EQ(report_stream(), nullptr);
    EXPECT_EQ(read_file("pelidor_error_log.html"), "first second 2");
    EXPECT_EQ(report_failures().open_failures, 0u);
}

TEST_F(ConfigTest, ErrorLogChainFallsBack) {
    // First link in a missing folder: the current folder's log is used.
    std::FILE* log = report_open_error_log_chain("no_such_folder");
    ASSERT_NE(log, nullptr);
    EXPECT_NE(log, stdout);
    // The log is written and closed through the returned pointer, not through the report stream
    // functions.
    stream_write(log, "here");
    stream_close(log);
    EXPECT_EQ(read_file("pelidor_error_log.html"), "here");
    // The link that failed is counted even though the chain as a whole succeeded.
    EXPECT_EQ(report_failures().open_failures, 1u);

    // Neither can be created (a folder holds the name): the standard output, never closed.
    fs::remove("pelidor_error_log.html");
    // A folder cannot be opened for writing, and both links, with and without "./", lead to this
    // same name. That gives the two open failures expected below.
    fs::create_directory("pelidor_error_log.html");
    // Clears the failure counted in the first half, so that the 2 below belongs to this call
    // alone.
    report_failures_reset();
    open_error_log();
    EXPECT_EQ(report_stream(), stdout);
    EXPECT_TRUE(report_stream_is_stdout());
    EXPECT_EQ(report_failures().open_failures, 2u);
    report_stream_close(); // forgets the standard output without closing it
    EXPECT_EQ(report_stream(), nullptr);
    // Flushing succeeds only while the standard output is still open and usable.
    EXPECT_NE(std::fflush(stdout), EOF);
}

TEST_F(ConfigTest, WritingWithoutStreamOpensErrorLog) {
    ASSERT_EQ(report_stream(), nullptr);
    report_write("message");
    ASSERT_NE(report_stream(), nullptr);
    report_stream_close();
    EXPECT_EQ(read_file("pelidor_error_log.html"), "message");

    // Opening a file directly reports failure by a null result and one counted failure, with no
    // fallback to the error log.
    EXPECT_EQ(report_open_file("no_such_folder/report.html"), nullptr);
    EXPECT_EQ(report_failures().open_failures, 1u);
    // Writing to a null stream is tolerated: the text is dropped, and each of the two calls adds
    // one write failure.
    stream_write(nullptr, "lost");
    stream_printf(nullptr, "%d", 1);
    EXPECT_EQ(report_failures().write_failures, 2u);
}

TEST_F(ConfigTest, ReportFileThatCannotBeCreatedFallsBackToErrorLog) {
    open_error_log();
    report_write("log line");
    EXPECT_TRUE(report_stream_open("./run_full.html")); // closes the error log first
    report_write("report line");
    // False means the requested file could not be created, not that there is nowhere to write: a
    // report stream is open afterwards, and it is the error log.
    EXPECT_FALSE(report_stream_open("./no_such_folder/run_full.html"));
    ASSERT_NE(report_stream(), nullptr);
    report_write("after failure");
    report_stream_close();
    // The first report ends here because the failed attempt had already replaced its stream;
    // "after failure" goes to the log.
    EXPECT_EQ(read_file("run_full.html"), "report line");
    EXPECT_EQ(read_file("pelidor_error_log.html"), "after failure") << "created anew";
    EXPECT_EQ(report_failures().open_failures, 1u);
}

TEST_F(ConfigTest, WriteFailureMovesReportStreamToStdout) {
    std::FILE* full = std::fopen("/dev/full", "w");
    // Skipping ends the test body, but TearDown still runs and restores the folder and the
    // variable.
    if (full == nullptr) GTEST_SKIP() << "/dev/full not available";
    std::setvbuf(full, nullptr, _IONBF, 0); // fail at the write itself, not at a later flush
    report_stream_set(full);
    report_write("");
    report_printf("%s", "text lost on the full device\n");
    EXPECT_EQ(report_stream(), stdout);
    EXPECT_EQ(report_failures().write_failures, 1u);
    // Goes to the standard output, since the stream was moved by the first failure. The count
    // therefore stays at 1 instead of growing with each later line.
    report_write("and the next line\n");
    EXPECT_EQ(report_failures().write_failures, 1u);
}

// ---- output file names -----------------------------------------------------------------------

TEST_F(ConfigTest, OutputFileNames) {
    struct Case {
        const char* report;
        const char* stamp;
        const char* summary_copy;
        const char* full_copy;
    };
    // "run.v2" shows that a dot in the report name is kept and not taken for an extension: ".html"
    // is added after the whole name.
    const Case cases[] = {
        {"brake", "2026_12_16_8h_5min_9s", "brake_2026_12_16_8h_5min_9s.html",
         "brake_2026_12_16_8h_5min_9s_full.html"},
        {"run.v2", "1999_01_02_23h_59min_59s", "run.v2_1999_01_02_23h_59min_59s.html",
         "run.v2_1999_01_02_23h_59min_59s_full.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        // The report name goes in as the fifth field of the record, from which every name checked
        // below is built.
        write_file("pelidor.conf",
                   std::string("m 0 none garb m.spec ") + c.report + " Verbose FS 0 1 0\n");
        uint32_t status = 0;
        ASSERT_EQ(load("m", status), 1);
        const ConfigSettings& s = config_settings();
        EXPECT_EQ(s.summary_path, std::string("./") + c.report + ".html");
        EXPECT_EQ(s.full_report_path, std::string("./") + c.report + "_full.html");
        EXPECT_EQ(dated_copy_name(s.report_name, c.stamp, false), c.summary_copy);
        // In a dated copy the stamp comes before "_full", whereas the source file has "_full"
        // directly after the report name.
        EXPECT_EQ(dated_copy_name(s.report_name, c.stamp, true), c.full_copy);
        // Without the "./" of summary_path, but the same file when the working folder is the
        // current one.
        EXPECT_EQ(copy_source_name(s.report_name, false), std::string(c.report) + ".html");
        EXPECT_EQ(copy_source_name(s.report_name, true), std::string(c.report) + "_full.html");
    }
    // Fixes the names as literal text, so changing either constant fails here even where other
    // code uses the constant itself.
    EXPECT_STREQ(ERROR_LOG_NAME, "pelidor_error_log.html");
    EXPECT_STREQ(ALIAS_DESCRIPTION_FILE, "alias_description_map.txt");
}

} // namespace
} // namespace pelidor
