// Report writers on a hand-filled report context: header with a fixed clock, preamble variants,
// detection and closing sections, summary rows, the summary file with its dated copies and the
// hazard description file. Each test runs in a fresh temporary folder.
#include "monitor/engine/engine_test_support.hpp"
#include "monitor/report/render.hpp"
#include "monitor/report/report.hpp"
#include "monitor/stream/report_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace pelidor::test {
namespace {

// The values come from fixed_clock and from the context filled in SetUp: the title is summary_path
// and the image source is image_reference. Changing either of those breaks each test that compares
// a whole header.
const char* const HEADER =
    "Generation: 2026/03/07 at 9h 5min 3s, Accuracy Activated<BR>\n"
    "<TITLE>./run.html</TITLE>\n\n"
    "<IMG src=file:///opt/pelidor/pelidor.jpg ALT=\"pelidor.jpg\" TITLE=\"Pelidor\">\n<BR>\n"
    "*********************************************************************<BR>\n<BR>\n"
    "&nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp "
    "&nbsp &nbsp &nbsp &nbsp &nbsp <FONT color=\"#6D2C99\" size=8>Pelidor</FONT> <BR>\n"
    "<BR>\n<BR>\n"
    "<BR>\n &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp "
    "&nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp Release V0.9<BR>\n"
    "<BR>\n<BR>\n<BR>\n<BR>\n"
    "*********************************************************************<BR>\n<BR>\n";

const char* const TABLE_HEAD =
    "<TABLE border>\n<TR><TD><b> &nbsp HAZARD ALIAS &nbsp </b></TD> <TD><b> &nbsp STATUS &nbsp "
    "</b></TD> <TD><b> &nbsp Informal Description &nbsp </b></TD> </TR>";

// tm_year counts from 1900 and tm_mon from 0, so month 2 is March. The one-digit values show the
// padding: month and day become 03 and 07 while the time stays 9h 5min 3s.
std::tm fixed_clock() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    return t;
}

std::string capture(const std::function<void(std::FILE*)>& write) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* mem = open_memstream(&text, &size);
    write(mem);
    // open_memstream makes text and size valid on a flush or a close, so the stream is closed
    // before they are read. The buffer then belongs to the caller and is freed once copied.
    std::fclose(mem);
    std::string s(text, size);
    std::free(text);
    return s;
}

std::string capture_report(const std::function<void()>& write) {
    return capture([&](std::FILE* mem) {
        report_stream_set(mem);
        write();
        // The report stream is cleared before capture closes the memory stream, since
        // report_stream_set does not close and the state would otherwise keep a dead pointer.
        report_stream_set(nullptr);
    });
}

// A file that does not exist reads as an empty string, so a comparison with non-empty text fails
// instead of stopping the test.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class ReportTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/pelidor_report_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        previous_folder_ = cwd;
        // The tests use relative names such as ./run.html and alias_description_map.txt, so the
        // working folder has to be the temporary one before any writer runs.
        ASSERT_EQ(::chdir(folder_.c_str()), 0);
        set_report_clock(fixed_clock);
        // The failure counts and the summary stream outlive a single test, so what an earlier test
        // left there is dropped before the context is filled.
        report_failures_reset();
        summary_forget();
        ReportContext& ctx = report_context();
        ctx = ReportContext{};
        ctx.report_name = "run";
        ctx.summary_path = "./run.html";
        ctx.full_report_path = "./run_full.html";
        ctx.image_reference = "file:///opt/pelidor/pelidor.jpg";
        ctx.specification_path = "./plant.spec";
        // The context borrows its dates. These members hold the references until TearDown, after
        // the context has been reset.
        start_ = ApfRef(apf_from_double(0));
        stop_ = ApfRef(apf_max);
        ctx.start_date = start_.get();
        ctx.stop_date = stop_.get();
    }
    void TearDown() override {
        // This comes first, while the context still has its paths and the working folder is still
        // the temporary one, so a summary left open by a failed test is closed in the right place.
        close_summary_and_copy();
        report_context() = ReportContext{};
        set_report_clock(nullptr);
        // The references go after the context that borrows them has been emptied, and before the
        // engine teardown and apf_collect.
        start_.reset();
        stop_.reset();
        now_.reset();
        EngineFixture::TearDown();
        apf_collect();
        // The process leaves the temporary folder before removing it, so the next test starts from
        // a working folder that exists.
        ASSERT_EQ(::chdir(previous_folder_.c_str()), 0);
        std::string command = "rm -rf '" + folder_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // A proposition hazard that held on [from, to[ and was evaluated up to `known_upper`.
    FormulaNode* held(const char* name, int index, double from, double to, double known_upper) {
        FormulaNode* n = prop(name, index);
        apf_assign(n->origin, apf_from_double(0));
        // Both bounds are closed, so known_upper 3.5 is printed as the calculus interval [0, 3.5].
        apf_assign(n->known->lower, apf_from_double(0));
        apf_assign(n->known->upper, apf_from_double(known_upper));
        n->known->lower_state = LOWER_CLOSED;
        n->known->upper_closed = 1;
        // Passing from greater than to, as in 1 and 0, leaves the result list empty: the
        // proposition was evaluated but did not hold at any time.
        if (from <= to) {
            // The lower bound is closed and the upper one open, so from 2 and to 3 are printed as
            // [2, 3[.
            Elem e{LOWER_CLOSED, 0,      apf_from_double(from), apf_from_double(to), nullptr,
                   nullptr,      nullptr};
            elem_list_append_copy(n->result, e);
        }
        return n;
    }
    // The detection date of every hazard of the table.
    void set_now(double d) {
        now_ = ApfRef(apf_from_double(d));
        // It reaches only the entries present at the time of the call, so a test fills the hazard
        // table before calling it.
        for (HazardEntry& h : report_context().hazards) h.detection_date = now_.get();
    }

    std::string folder_;
    std::string previous_folder_;
    ApfRef start_, stop_, now_;
};

TEST_F(ReportTest, HeaderWithFixedClockStoresTheDateStamp) {
    EXPECT_EQ(capture([](std::FILE* out) { write_report_header(out); }), HEADER);
    EXPECT_EQ(report_context().date_stamp, "2026_03_07_9h_5min_3s");
    // The same text is expected when the stream comes from report_out, which returns the memory
    // stream installed by capture_report.
    EXPECT_EQ(capture_report([] { write_report_header(report_out()); }), HEADER);
}

TEST_F(ReportTest, PreambleVariants) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    FormulaNode* both = create_bool(p, q, KIND_AND);
    ReportContext& ctx = report_context();
    // The anchors follow the position in this table: door gets form_0 and jam gets form_1. The
    // second formula has no name of its own, so its text p & q is printed.
    ctx.hazards = {{p, "door", "", false}, {both, "jam", "", false}};

    const std::string hazards = "\n<BR>\n<BR><A name=\"HazardsList\"> Hazards list : </A>"
                                "\n<BR>\n<BR><A href=\"#form_0\">door</A> &nbsp : &nbsp p"
                                "\n<BR>\n<BR><A href=\"#form_1\">jam</A> &nbsp : &nbsp p & q"
                                "<BR><BR><A href=\"./run.html\">Summary</A><BR><BR>";
    // The context still has its defaults here, fixed_step false and solver_variable_step 0. The
    // two disagree, which brings the red warning, and the stop date apf_max is printed as DBL_MAX.
    EXPECT_EQ(capture_report(write_preamble),
              "\n<BR>\n<BR>Specification file name : ./plant.spec"
              "\n<BR>\n<BR>Garbage : no"
              "\n<BR>\n<BR>Specified start date : 0"
              "\n<BR>\n<BR>Stop date : DBL_MAX"
              "\n<BR>\n<BR>Time Mode : Variable-Step "
              "<FONT color=\"red\">(Warning : the system runs in Fixed-Step mode)</FONT>" +
                  hazards);

    ApfRef start(apf_from_double(2.5));
    ApfRef stop(apf_from_double(10));
    struct Case {
        const char* name;
        bool fixed_step;
        int solver_variable_step;
        const char* expected_middle;
    };
    // These are the other three combinations of the configured mode and the solver mode. Of them,
    // only fixed on variable disagrees and expects a warning.
    const Case cases[] = {
        {"fixed on fixed", true, 0, "\n<BR>\n<BR>Time Mode : Fixed-Step "},
        {"fixed on variable", true, 1,
         "\n<BR>\n<BR>Time Mode : Fixed-Step <FONT color=\"red\">(Warning : the system runs in "
         "Variable-Step mode)</FONT>"},
        {"variable on variable", false, 1, "\n<BR>\n<BR>Time Mode : Variable-Step "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty path drops the whole specification line, so the expected text starts directly
        // with the garbage line.
        ctx.specification_path.clear();
        ctx.garbage = true;
        ctx.start_date = start.get();
        ctx.stop_date = stop.get();
        ctx.fixed_step = c.fixed_step;
        ctx.solver_variable_step = c.solver_variable_step;
        EXPECT_EQ(capture_report(write_preamble), std::string("\n<BR>\n<BR>Garbage : yes"
                                                              "\n<BR>\n<BR>Specified start date : "
                                                              "2.5"
                                                              "\n<BR>\n<BR>Stop date : 10") +
                                                      c.expected_middle + hazards);
    }
}

// The two dates differ on purpose: the first occurrence is 2, the lower bound of the result [2,
// 3[, while the detection date is the 3.5 given by set_now.
TEST_F(ReportTest, DetectionSectionVariableStepNotVerbose) {
    FormulaNode* p = held("p", 0, 2, 3, 3.5);
    ReportContext& ctx = report_context();
    ctx.hazards = {{p, "door", "open door", false}};
    set_now(3.5);
    EXPECT_EQ(capture_report([] { write_detection_section(0); }),
              "\n<BR>\n<BR>"
              "<A name=\"form_0\">****************************************************************"
              "</A>\n<BR>"
              "&nbsp <FONT color=\"red\" size=\"+1\"><B>FAILURE</B></FONT>: hazard <FONT "
              "color=\"red\" size=\"+1\"><B>door</B></FONT> detected !\n<BR>"
              "&nbsp Date of the first occurrence : <FONT color=\"red\"><B>2</B></FONT>\n<BR>"
              "&nbsp Detection date : 3.5 \n<BR>"
              "\n<BR>"
              "****************************************************************\n<BR>\n<BR>"
              "door is : p"
              "\n<BR>\n<BR>Calculus Interval : [0, 3.5]"
              "\n<BR>\n<BR>Validity of the formula:\n<BR>\n<BR>"
              "p :\n<BR>[2, 3[ &nbsp\n<BR>\n<BR>"
              "<A href=\"#HazardsList\">(Return to hazards list)</A>");
    // Without verbose no listing is counted, and the formula is printed without the numbered
    // anchors of the verbose form.
    EXPECT_EQ(ctx.listing_counter, 0);
    // The writer has to leave the visited mark at 0, or a later walk over the same node could take
    // it for one already handled.
    EXPECT_EQ(p->visited, 0);
}

TEST_F(ReportTest, DetectionSectionFixedStepVerboseCountsListings) {
    FormulaNode* p = held("p", 0, 4, 5, 4);
    FormulaNode* q = held("q", 1, 1, 0, 4); // never held
    FormulaNode* both = held("dummy", 2, 4, 5, 4);
    // An alias hazard: its name links to the listing anchor of this section.
    FormulaNode* alias = create_bool(p, q, KIND_OR);
    // Naming the node makes the section print the link either instead of the text of the formula,
    // and gives the listing the anchor form_either_2.
    node_set_name(*alias, "either");
    apf_assign(alias->origin, apf_zero);
    apf_assign(alias->known->lower, apf_zero);
    apf_assign(alias->known->upper, apf_from_double(4));
    alias->known->lower_state = LOWER_CLOSED;
    alias->known->upper_closed = 1;
    // The node gets the interval [4, 5[ of p by hand, since no engine step computes it here. That
    // is where the first occurrence step 4 comes from.
    elem_list_append_copy(alias->result, *p->result.first);
    ReportContext& ctx = report_context();
    ctx.verbose = true;
    ctx.fixed_step = true;
    // Starting from 1 shows that the counter is raised before it is used: it becomes 2 and the
    // listing anchors end in _2. The section anchor form_1 comes from the hazard position instead.
    ctx.listing_counter = 1;
    ctx.hazards = {{both, "first", "", true}, {alias, "h", "", false}};
    set_now(4);
    const std::string text = capture_report([] { write_detection_section(1); });
    EXPECT_EQ(ctx.listing_counter, 2);
    const char* const pieces[] = {
        "<A name=\"form_1\">",
        "&nbsp Step of the first occurrence : <FONT color=\"red\"><B>4</B></FONT>\n<BR>"
        "&nbsp Detected at Step : 4 \n<BR>",
        "h is : <A href=\"#form_either_2\"><FONT color=\"blue\">either</FONT></A>"
        "\n<BR>\n<BR>Calculus Interval : [0, 4]"
        "\n<BR>\n<BR>Validity of sub-formulas:\n<BR>\n<BR>"
        "<A name=\"form_either_2\"><FONT color=\"green\"><B>(either):</B> </FONT><A>",
        "<A name=\"form_p_2\">",
        "<A name=\"form_q_2\">",
        "Expression not valid on its CI (since date  0)",
        "<A href=\"#HazardsList\">(Return to hazards list)</A>",
    };
    // Each search starts where the previous piece was found, so the pieces have to appear in this
    // order, with other text allowed between them.
    size_t at = 0;
    for (const char* piece : pieces) {
        SCOPED_TRACE(piece);
        const size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << text;
        at = found;
    }
    for (FormulaNode* n : {p, q, alias}) EXPECT_EQ(n->visited, 0);
}

TEST_F(ReportTest, SummaryRowsAndDatedCopies) {
    FormulaNode* p = prop("p", 0);
    ReportContext& ctx = report_context();
    // Both entries share the node p, yet each must get its own row, with its own name, anchor,
    // status and description.
    ctx.hazards = {{p, "door", "open door", false}, {p, "alias", "", false}};
    open_summary();
    ASSERT_TRUE(summary_open());
    write_summary_row(0, STATUS_DETECTED);
    write_summary_row(-1, "&nbsp");
    write_summary_row(1, STATUS_CLEAN);
    close_summary_and_copy();
    EXPECT_FALSE(summary_open());
    const std::string expected =
        std::string(HEADER) + TABLE_HEAD +
        "<TR><TD><A href=\"./run_full.html#form_0\">&nbsp door &nbsp</A></TD> "
        "<TD> <FONT color=\"red\"><B>&nbsp DETECTED &nbsp</B></FONT> </TD> "
        "<TD><i> &nbsp open door &nbsp </i></TD> </TR>"
        "<TR><TD>&nbsp</TD> <TD> &nbsp </TD> <TD> &nbsp </TD> </TR>"
        "<TR><TD><A href=\"./run_full.html#form_1\">&nbsp alias &nbsp</A></TD> "
        "<TD> <FONT color=\"green\"><B>&nbsp CLEAN &nbsp</B></FONT> </TD> <TD> &nbsp </TD> "
        "</TR>"
        "</TABLE>";
    EXPECT_EQ(read_file("run.html"), expected);
    EXPECT_EQ(read_file("run_2026_03_07_9h_5min_3s.html"), expected);
    // The full report is copied too when it exists.
    EXPECT_FALSE(exists("run_2026_03_07_9h_5min_3s_full.html"));
    {
        std::ofstream full("run_full.html");
        full << "full text";
    }
    // The first pair's summary copy holds the name: copies never replace a file, the second
    // pair takes the next suffix.
    close_summary_and_copy();
    EXPECT_EQ(read_file("run_2026_03_07_9h_5min_3s.html"), expected);
    EXPECT_TRUE(exists("run_2026_03_07_9h_5min_3s_2.html"));
    EXPECT_EQ(read_file("run_2026_03_07_9h_5min_3s_2_full.html"), "full text");
    EXPECT_EQ(report_context().dated_full_report, "run_2026_03_07_9h_5min_3s_2_full.html");
    // Neither the absent full report of the first pair nor the name already taken counts as a
    // failure.
    EXPECT_EQ(report_failures().open_failures, 0u);
    EXPECT_EQ(report_failures().write_failures, 0u);
}

TEST_F(ReportTest, ClosingPartListsOnlyHazardsNotDetected) {
    FormulaNode* p = held("p", 0, 1, 2, 6);
    FormulaNode* q = held("q", 1, 1, 0, 6);
    FormulaNode* r = prop("r", 2); // never evaluated: known interval empty
    ReportContext& ctx = report_context();
    // The three entries cover three cases: door is detected and left out, jam was evaluated on [0,
    // 6] without holding, and late has no known interval, so its calculus interval is undefined.
    // The anchors keep the table positions 1 and 2 although door is skipped.
    ctx.hazards = {{p, "door", "", true}, {q, "jam", "stuck", false}, {r, "late", "", false}};
    open_summary();
    const std::string text = capture_report(write_closing_part);
    close_summary_and_copy();
    EXPECT_EQ(text,
              "\n<BR>\n<BR>******************************************\n<BR>\n<BR>"
              "&nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp &nbsp  "
              "Behaviour(s) not detected \n<BR>\n<BR>******************************************"
              "\n<BR>\n<BR><A name=\"form_1\"> <FONT color=\"red\"><B>jam</B></FONT> : no "
              "occurency detected</A>"
              "\n<BR>\n<BR>jam is : q"
              "\n<BR>\n<BR>Calculus Interval : [0, 6]"
              "\n<BR>\n<BR>Validity of sub-formulas:\n<BR>\n<BR>"
              "q :\n<BR>Expression not valid on its CI (since date  0)\n<BR>\n<BR>"
              "<A href=\"#HazardsList\">(Return to hazards list)</A>\n<BR>\n<BR>"
              "\n<BR>\n<BR><A name=\"form_2\"> <FONT color=\"red\"><B>late</B></FONT> : no "
              "occurency detected</A>"
              "\n<BR>\n<BR>late is : r"
              "\n<BR>\n<BR>Calculus Interval : undefined"
              "\n<BR>\n<BR>Validity of sub-formulas:\n<BR>\n<BR>"
              "r :\n<BR>Was not fully defined yet (since date  0)\n<BR>\n<BR>"
              "<A href=\"#HazardsList\">(Return to hazards list)</A>\n<BR>\n<BR>"
              "\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>"
              "\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>\n<BR>End.");
    const std::string summary = read_file("run.html");
    // The table end appears twice: write_closing_part writes one and close_summary_and_copy the
    // other. A summary closed without the closing part, as in SummaryRowsAndDatedCopies, has just
    // one.
    const std::string rows =
        "<TR><TD>&nbsp</TD> <TD> &nbsp </TD> <TD> &nbsp </TD> </TR>"
        "<TR><TD><A href=\"./run_full.html#form_1\">&nbsp jam &nbsp</A></TD> <TD> <FONT "
        "color=\"green\"><B>&nbsp CLEAN &nbsp</B></FONT> </TD> <TD><i> &nbsp stuck &nbsp </i></TD> "
        "</TR>"
        "<TR><TD><A href=\"./run_full.html#form_2\">&nbsp late &nbsp</A></TD> <TD> <FONT "
        "color=\"green\"><B>&nbsp CLEAN &nbsp</B></FONT> </TD> <TD> &nbsp </TD> </TR>"
        "</TABLE></TABLE>";
    EXPECT_EQ(summary, std::string(HEADER) + TABLE_HEAD + rows);
}

TEST_F(ReportTest, ClosingPartWithEveryHazardDetectedHasNoSeparatorRow) {
    FormulaNode* p = held("p", 0, 1, 2, 6);
    // The detected flag alone decides. With no entry left to list, the closing part writes neither
    // the separator row nor a CLEAN row, and the table goes straight to its end.
    report_context().hazards = {{p, "door", "", true}};
    open_summary();
    const std::string text = capture_report(write_closing_part);
    close_summary_and_copy();
    EXPECT_EQ(text.find("no occurency"), std::string::npos);
    EXPECT_EQ(read_file("run.html"), std::string(HEADER) + TABLE_HEAD + "</TABLE></TABLE>");
}

TEST_F(ReportTest, AliasDescriptionFile) {
    FormulaNode* p = prop("p", 0);
    struct Case {
        const char* name;
        std::vector<HazardEntry> hazards;
        const char* expected;
    };
    // A description line is written only for entries that have one, while the list names them all.
    // With seven names the line breaks after the comma that follows the fifth, giving a to e and
    // then f,g.
    const Case cases[] = {
        {"none", {}, "\n\n liste python des hazards:\n\n[]"},
        {"one with description",
         {{p, "a", "first one", false}},
         "a : first one\n\n\n liste python des hazards:\n\n[a]"},
        {"seven",
         {{p, "a", "", false},
          {p, "b", "bee", false},
          {p, "c", "", false},
          {p, "d", "", false},
          {p, "e", "", false},
          {p, "f", "", false},
          {p, "g", "gee", false}},
         "b : bee\ng : gee\n\n\n liste python des hazards:\n\n[a,b,c,d,e,\nf,g]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        report_context().hazards = c.hazards;
        write_alias_description_file();
        // The comparison covers the whole file, so it also shows that each call replaces what the
        // previous case wrote.
        EXPECT_EQ(read_file("alias_description_map.txt"), c.expected);
    }
    // Five names exactly: no line end before the closing bracket.
    report_context().hazards.assign(5, HazardEntry{p, "x", "", false});
    write_alias_description_file();
    EXPECT_EQ(read_file("alias_description_map.txt"),
              "\n\n liste python des hazards:\n\n[x,x,x,x,x]");
}

// A file that cannot be created is replaced by the standard output and counted, never written
// through a null stream.
TEST_F(ReportTest, FilesThatCannotBeCreatedFallBackToStandardOutput) {
    // A folder that bears the name of the file makes opening it for writing fail, whatever the
    // rights of the user running the test.
    ASSERT_EQ(::mkdir("alias_description_map.txt", 0700), 0);
    report_context().summary_path = "./missing/folder/run.html";
    report_context().hazards = {{prop("p", 0), "door", "", false}};
    // Capturing has to begin before open_summary, because the header and the table head already go
    // to the standard output when the summary cannot be created.
    testing::internal::CaptureStdout();
    open_summary();
    write_summary_row(0, STATUS_DETECTED);
    write_alias_description_file();
    close_summary_and_copy();
    const std::string out = testing::internal::GetCapturedStdout();
    // One failure is for the summary and one for the description file. The copying step adds none,
    // although there is no summary file to copy.
    EXPECT_EQ(report_failures().open_failures, 2u);
    EXPECT_NE(out.find(TABLE_HEAD), std::string::npos);
    EXPECT_NE(out.find("&nbsp door &nbsp"), std::string::npos);
    EXPECT_NE(out.find("liste python des hazards:\n\n[door]"), std::string::npos);
    EXPECT_FALSE(summary_open());
}

} // namespace
} // namespace pelidor::test

namespace pelidor::test {
namespace {

// A report file that refuses writes is closed and replaced by the standard output in the middle
// of a section: the rest of the section lands there, never in the closed file.
TEST_F(ReportTest, SectionContinuesOnStandardOutputWhenTheReportFails) {
    FormulaNode* p = held("p", 0, 2, 3, 3.5);
    report_context().hazards = {{p, "door", "", false}};
    report_context().verbose = true;
    set_now(3.5);
    { std::ofstream("readonly.html") << ""; }
    // A stream opened for reading refuses writes, so the failure comes without needing a full disk
    // or special rights.
    std::FILE* refusing = std::fopen("readonly.html", "r");
    ASSERT_NE(refusing, nullptr);
    // From here on the report stream closes this file when it falls back, so the test must not
    // close it again.
    report_stream_set(refusing);
    testing::internal::CaptureStdout();
    write_detection_section(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(report_stream_is_stdout());
    // The exact number depends on how the writer splits its text into calls, so only a lower bound
    // is checked.
    EXPECT_GE(report_failures().write_failures, 1u);
    // The listing counter starts at 0 in a fresh context and becomes 1 here, hence form_p_1.
    // Finding this and the closing link shows that the section went on to its end.
    EXPECT_NE(out.find("door is : <A href=\"#form_p_1\">"), std::string::npos) << out;
    EXPECT_NE(out.find("(Return to hazards list)"), std::string::npos);
    // The standard output is still installed as the report stream; clearing it keeps the next test
    // from inheriting it.
    report_stream_set(nullptr);
}

} // namespace
} // namespace pelidor::test
