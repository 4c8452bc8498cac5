// The PELIDOR block module as a simulator sees it: loaded by the simulation host, sized from the
// specification, stepped with major and minor steps, terminated; plus the direct call from
// MATLAB. Each test runs in a scratch folder holding pelidor.conf and the specification.
#include "monitor/block/pelidor_query.h"
#include "platform/host/host.hpp"
#include "testing/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using pelidor::host::Model;
using pelidor::host::SolverMode;

namespace {

// Three proposition lines (the second blank: an entry no name reads), two signals, two hazards.
constexpr const char* SPEC = "door\n"
                             "\n"
                             "alarm\n"
                             "*\n"
                             "speed\n"
                             "temp\n"
                             "*\n"
                             "*\n"
                             "door_alarm = door & alarm %both at once%\n"
                             "door_only = door\n";

// The module is opened once and kept loaded for the whole test binary: the host's loads of the
// same path share it, and what the monitor keeps for the process stays referenced.
void pin_module() {
    static void* handle = ::dlopen(PELIDOR_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
}

class BlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_.emplace("block");
        dir_ = scratch_->path();
        scratch_->install();
        pin_module(); // a run left open stays referenced
        write("m.spec", SPEC);
        // name start stop garbage spec report verbosity mode reserved period compact
        write("pelidor.conf", "M 0 none garb m.spec m_report Verbose VS 0 0.01 0\n"
                              "PELIDOR 0 none garb m.spec direct_report Verbose VS 0 0.01 0\n"
                              "STOP 0 1 garb m.spec stop_report Verbose VS 0 0.01 0\n");
    }
    void TearDown() override { scratch_.reset(); }
    void write(const std::string& name, const std::string& text) { scratch_->write(name, text); }
    std::string read(const std::string& name) { return scratch_->read(name); }
    // Loads the block into the model; the query table of the same loaded module.
    int add(Model& m) {
        int b = m.add_block(PELIDOR_MODULE);
        EXPECT_GE(b, 0) << m.error();
        auto entry = reinterpret_cast<pelidor_query_fn>(m.symbol(b, PELIDOR_QUERY_SYMBOL));
        query_ = entry ? entry() : nullptr;
        EXPECT_NE(query_, nullptr);
        if (query_) {
            EXPECT_EQ(query_->version, PELIDOR_QUERY_VERSION);
            EXPECT_EQ(query_->size, sizeof(PelidorQuery));
        }
        return b;
    }
    uint32_t last_status() const {
        PelidorRunStatus s;
        query_->run_status(&s);
        return s.init_status;
    }
    // [date, door, (blank), alarm, speed, temp]
    bool step(Model& m, int b, double t, double door, double alarm, bool major = true) {
        std::vector<double> in{t, door, 0.0, alarm, 50.0, 20.0};
        return m.set_input(b, 0, in) && m.step(t, major);
    }
    std::vector<double> out(const Model& m, int b) {
        const double* y = m.output(b, 0);
        return std::vector<double>(y, y + m.output_width(b, 0));
    }
    std::optional<pelidor::testing::ScratchFolder> scratch_;
    fs::path dir_;
    const PelidorQuery* query_ = nullptr;
};

struct Seen {
    std::vector<std::string> detected, clean;
};
void record(const PelidorVerdict* r, void* user) {
    auto* s = static_cast<Seen*>(user);
    (r->verdict == PELIDOR_VERDICT_DETECTED ? s->detected : s->clean).push_back(r->name);
}

} // namespace

TEST_F(BlockTest, PortsAreSizedFromTheDeclarations) {
    Model m("M", SolverMode::variable_step);
    int b = add(m);
    ASSERT_TRUE(m.initialize()) << m.error();
    EXPECT_EQ(last_status(), 0u);
    EXPECT_EQ(m.num_input_ports(b), 1);
    EXPECT_EQ(m.num_output_ports(b), 1);
    EXPECT_EQ(m.input_width(b, 0), 1 + 3 + 2); // date, P = 3 (blank line counts), S = 2
    EXPECT_EQ(m.output_width(b, 0), 1 + 2);    // step result, H = 2
    EXPECT_EQ(m.block_options(b), 0x20080002u);
    const pelidor::sfun::SimBlock* rec = m.record(b);
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->inputs.at(0).direct_feedthrough);
    EXPECT_EQ(rec->num_params_declared, 0);
    EXPECT_EQ(rec->sample_periods, std::vector<double>{-1.0}); // one inherited sample time
    EXPECT_EQ(rec->sample_offsets, std::vector<double>{0.0});
    PelidorDeclarations d;
    query_->run_declarations(&d);
    EXPECT_EQ(d.proposition_count, 3);
    EXPECT_EQ(d.signal_count, 2);
    ASSERT_EQ(d.input_count, 4); // the blank line declares nothing
    EXPECT_STREQ(d.inputs[0].name, "door");
    EXPECT_STREQ(d.inputs[1].name, "alarm");
    EXPECT_EQ(d.inputs[1].index, 2);
    EXPECT_STREQ(d.inputs[3].name, "temp");
    EXPECT_EQ(d.inputs[3].kind, PELIDOR_INPUT_SIGNAL);
    EXPECT_EQ(d.inputs[3].index, 1);
    ASSERT_EQ(d.hazard_count, 2);
    EXPECT_STREQ(d.hazard_names[1], "door_only");
    EXPECT_TRUE(m.terminate());
}

TEST_F(BlockTest, PropositionsTruncateTowardZero) {
    Model m("M", SolverMode::variable_step);
    int b = add(m);
    ASSERT_TRUE(m.initialize()) << m.error();
    ASSERT_TRUE(step(m, b, 0.0, 0.7, 0.0)); // 0.7 is false
    EXPECT_EQ(out(m, b), (std::vector<double>{0.0, 0.0, 0.0}));
    ASSERT_TRUE(step(m, b, 1.0, -1.0, 0.0)); // -1.0 is true
    ASSERT_TRUE(step(m, b, 2.0, -1.0, 0.0));
    EXPECT_EQ(out(m, b)[2], 1.0);
    EXPECT_EQ(out(m, b)[1], 0.0);
    EXPECT_TRUE(m.terminate());
}

TEST_F(BlockTest, MinorStepsNeitherUpdateNorStep) {
    Model m("M", SolverMode::variable_step);
    int b = add(m);
    ASSERT_TRUE(m.initialize()) << m.error();
    ASSERT_TRUE(step(m, b, 0.0, 0.0, 0.0));
    // A minor step with the door open at 0.5: had it stepped, the major step at the same date
    // would be refused (result 1.0); had it stored the value, the hazard would be detected.
    ASSERT_TRUE(step(m, b, 0.5, 1.0, 1.0, /*major=*/false));
    ASSERT_TRUE(step(m, b, 0.5, 0.0, 0.0));
    ASSERT_TRUE(step(m, b, 1.0, 0.0, 0.0));
    EXPECT_EQ(out(m, b), (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_TRUE(m.terminate());
}

TEST_F(BlockTest, InactiveBlockOutputsOneWithDynamicWidths) {
    fs::remove(dir_ / "pelidor.conf");
    Model m("M", SolverMode::variable_step);
    int b = add(m);
    ASSERT_TRUE(m.set_external_input_width(b, 0, 4));
    ASSERT_TRUE(m.initialize()) << m.error();
    EXPECT_EQ(last_status(), 0x004u);
    EXPECT_EQ(m.input_width(b, 0), 4); // dynamic: the driver's width, and the output follows it
    EXPECT_EQ(m.output_width(b, 0), 4);
    std::vector<double> in{0.0, 1.0, 1.0, 1.0};
    for (bool major : {true, false, true}) {
        ASSERT_TRUE(m.set_input(b, 0, in) && m.step(in[0], major));
        EXPECT_EQ(out(m, b)[0], 1.0);
        in[0] += 1.0;
    }
    EXPECT_TRUE(m.terminate());
    EXPECT_TRUE(fs::exists(dir_ / "pelidor_error_log.html"));
}

TEST_F(BlockTest, TerminationClosesTheRunAndVerdictsOutliveIt) {
    Seen seen;
    {
        Model m("M", SolverMode::variable_step);
        int b = add(m);
        query_->set_observer(record, &seen);
        ASSERT_TRUE(m.initialize()) << m.error();
        ASSERT_TRUE(step(m, b, 0.0, 0.0, 0.0));
        ASSERT_TRUE(step(m, b, 1.0, 1.0, 0.0));
        ASSERT_TRUE(step(m, b, 2.0, 1.0, 0.0));
        EXPECT_EQ(out(m, b), (std::vector<double>{0.0, 0.0, 1.0}));
        EXPECT_TRUE(m.terminate());
        query_->set_observer(nullptr, nullptr);
    }
    EXPECT_EQ(seen.detected, (std::vector<std::string>{"door_only"}));
    EXPECT_EQ(seen.clean, (std::vector<std::string>{"door_alarm"}));
    const std::string summary = read("m_report.html");
    EXPECT_NE(summary.find("CLEAN"), std::string::npos);
    EXPECT_NE(summary.find("</TABLE>"), std::string::npos);
}

TEST_F(BlockTest, VerdictsStayAfterTheRunStops) {
    // Stop date 1: the pass at 1 closes the run; later steps report 1.0 and keep the verdicts.
    Model m("STOP", SolverMode::variable_step);
    int b = add(m);
    ASSERT_TRUE(m.initialize()) << m.error();
    ASSERT_TRUE(step(m, b, 0.0, 1.0, 0.0));
    ASSERT_TRUE(step(m, b, 1.0, 1.0, 0.0));
    const std::vector<double> at_stop = out(m, b);
    EXPECT_EQ(at_stop[0], 0.0); // the step that stops the run still returns 0.0
    EXPECT_EQ(at_stop[2], 1.0);
    for (double t : {2.0, 3.0}) {
        ASSERT_TRUE(step(m, b, t, 1.0, 1.0));
        EXPECT_EQ(out(m, b), (std::vector<double>{1.0, at_stop[1], 1.0}));
    }
    EXPECT_TRUE(m.terminate());
}

TEST_F(BlockTest, ABlockGivenAParameterStillStartsARun) {
    Model m("M", SolverMode::variable_step);
    int b = add(m);
    std::vector<pelidor::mex::ArrayPtr> params;
    params.push_back(pelidor::mex::make_scalar(1.0));
    ASSERT_TRUE(m.set_params(b, std::move(params)));
    EXPECT_FALSE(m.initialize()); // the host reports the parameter mismatch
    EXPECT_EQ(last_status(), 0u);
    m.terminate();
    EXPECT_NE(read("m_report_full.html").find("Model Name : M"), std::string::npos);
}

TEST_F(BlockTest, DirectCallStartsARunUnderTheBlockName) {
    std::string error;
    auto module = pelidor::host::Module::load(PELIDOR_MODULE, error);
    ASSERT_TRUE(module) << error;
    pelidor::mex::MexCall call = pelidor::mex::call_mex(module->entry(), 3);
    ASSERT_FALSE(call.failed) << call.error;
    ASSERT_EQ(call.outputs.size(), 3u);
    const double* summary = mxGetPr(call.outputs[0].get());
    EXPECT_EQ(summary[0], 1.0); // input ports
    EXPECT_EQ(summary[1], 1.0); // output ports
    EXPECT_EQ(summary[2], 0.0); // parameters
    EXPECT_EQ(mxGetPr(call.outputs[1].get())[0], 6.0);
    EXPECT_EQ(mxGetPr(call.outputs[2].get())[0], 3.0);
    EXPECT_NE(read("direct_report_full.html").find("Model Name : PELIDOR"), std::string::npos);
}

namespace {

std::vector<std::string> folder_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A verdict as the observer saw it, with its texts copied out of the call.
struct SeenVerdict {
    int32_t position = -1, verdict = 0;
    std::string name, first, detection, intervals;
};
void keep(const PelidorVerdict* v, void* user) {
    SeenVerdict s;
    s.position = v->position;
    s.verdict = v->verdict;
    s.name = v->name;
    if (v->verdict == PELIDOR_VERDICT_DETECTED) {
        s.first = v->first_occurrence.exact;
        s.detection = v->detection_date.exact;
    }
    for (int32_t i = 0; i < v->interval_count; ++i) {
        const PelidorInterval& iv = v->intervals[i];
        s.intervals += (iv.lower_closed ? "[" : "]") + std::string(iv.lower.exact) + ", " +
                       iv.upper.exact + (iv.upper_closed ? "]" : "[");
    }
    static_cast<std::vector<SeenVerdict>*>(user)->push_back(s);
}

} // namespace

TEST_F(BlockTest, DeclarationsComeFromTheModuleBeforeAnyRunAndWriteNothing) {
    Model m("M", SolverMode::variable_step);
    add(m);
    // A run some earlier caller left open is closed first: declarations need the parser.
    ASSERT_TRUE(m.initialize()) << m.error();
    EXPECT_TRUE(m.terminate());
    const std::vector<std::string> before = folder_listing(dir_);
    struct Case {
        const char* model;
        const char* spec; // replaces m.spec when given
        uint32_t status;
        int32_t inputs, hazards;
    };
    const Case cases[] = {
        {"M", nullptr, 0u, 4, 2},
        {"nobody", nullptr, 0x008u | 0x004u, 0, 0},
        {"M", "door\n*\n*\n*\nh = door &\n", 0x100u, 0, 0},
        {"M", "*\n*\n*\n", 0x200u, 0, 0},
    };
    for (const Case& c : cases) {
        if (c.spec) write("m.spec", c.spec);
        PelidorDeclarations d;
        EXPECT_EQ(query_->declare(c.model, &d), c.status) << c.model;
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.size, sizeof d);
        EXPECT_EQ(d.input_count, c.inputs);
        EXPECT_EQ(d.hazard_count, c.hazards);
        EXPECT_EQ(folder_listing(dir_), before) << "declare wrote a file for " << c.model;
    }
    write("m.spec", SPEC);
    PelidorDeclarations d;
    ASSERT_EQ(query_->declare("M", &d), 0u);
    EXPECT_STREQ(d.inputs[0].name, "door");
    EXPECT_EQ(d.inputs[0].event, 0);
    EXPECT_EQ(std::string(d.specification_path), "./m.spec");

    // While a run is open its graph is not touched.
    ASSERT_TRUE(m.initialize()) << m.error();
    EXPECT_EQ(query_->declare("M", &d), 0x100u);
    EXPECT_TRUE(m.terminate());
}

TEST_F(BlockTest, VerdictRecordsAndRunStatusTellHowTheRunWent) {
    struct Case {
        const char* model;
        std::vector<double> dates; // door open from the second step on
        int32_t end;
        std::vector<std::string> verdicts; // "name first detection intervals" in arrival order
    };
    const Case cases[] = {
        {"M",
         {0.0, 0.5, 1.5},
         PELIDOR_END_CLOSURE,
         {"door_only 0x1p-1 0x1p-1 [0x1p-1, 0x1p-1]", "door_alarm   "}},
        {"STOP",
         {0.0, 1.0},
         PELIDOR_END_STOP_DATE,
         {"door_only 0x1p+0 0x1p+0 [0x1p+0, 0x1p+0]", "door_alarm   "}},
        {"M", {0.0, 0.0}, PELIDOR_END_INVALID_DATE, {"door_alarm   ", "door_only   "}},
        {"M", {}, PELIDOR_END_BEFORE_START, {}},
    };
    for (const Case& c : cases) {
        Model m(c.model, SolverMode::variable_step);
        int b = add(m);
        std::vector<SeenVerdict> seen;
        query_->set_observer(keep, &seen);
        ASSERT_TRUE(m.initialize()) << m.error();
        PelidorRunStatus status;
        query_->run_status(&status);
        EXPECT_EQ(status.state, PELIDOR_RUN_WAITING);
        for (std::size_t i = 0; i < c.dates.size(); ++i) {
            ASSERT_TRUE(step(m, b, c.dates[i], i > 0 ? 1.0 : 0.0, 0.0));
        }
        EXPECT_TRUE(m.terminate());
        query_->set_observer(nullptr, nullptr);
        query_->run_status(&status);
        EXPECT_EQ(status.size, sizeof status);
        EXPECT_EQ(status.state, PELIDOR_RUN_STOPPED) << c.model;
        EXPECT_EQ(status.end_reason, c.end) << c.model;
        std::vector<std::string> texts;
        for (const SeenVerdict& v : seen) {
            texts.push_back(v.name + " " + v.first + " " + v.detection + " " + v.intervals);
        }
        EXPECT_EQ(texts, c.verdicts) << c.model << " " << c.dates.size();
        PelidorReportPaths paths;
        query_->report_paths(&paths);
        EXPECT_TRUE(fs::exists(paths.dated_full_report)) << paths.dated_full_report;
    }
}

// The monitor keeps one run per process: a second block in the same model is refused when the
// model starts, naming the block that holds the run, instead of both stopping silently later.
// Starting the same block again, or another model afterwards, is no second block.
TEST_F(BlockTest, ASecondBlockInTheModelIsRefusedAtStart) {
    {
        Model m("M", SolverMode::variable_step);
        ASSERT_GE(m.add_block(PELIDOR_MODULE, "first"), 0) << m.error();
        ASSERT_GE(m.add_block(PELIDOR_MODULE, "second"), 0) << m.error();
        EXPECT_FALSE(m.initialize());
        EXPECT_EQ(m.error(), "Block 'M/second' (size initialisation): the model already holds the "
                             "PELIDOR block 'M/first' and the monitor runs one block at a time: "
                             "remove this one");
    }
    // The first block's run was closed by the host's termination.
    EXPECT_NE(read("m_report_full.html").find("No verdicts"), std::string::npos);

    Model one("M", SolverMode::variable_step);
    const int b = add(one);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(one.initialize()) << one.error();
        ASSERT_TRUE(step(one, b, 0.0, 1.0, 0.0));
        EXPECT_EQ(out(one, b), (std::vector<double>{0.0, 0.0, 1.0}));
        EXPECT_TRUE(one.terminate());
    }
}

// ---- Formula trace ----------------------------------------------------------------------------

namespace {

struct StepLog {
    int row = -1; // the step being run
    std::vector<std::string> records;
    std::vector<int> rows;
    std::vector<double> dates;
};

std::string interval_text(const PelidorInterval& i) {
    if (i.empty) return "empty";
    return std::string(i.lower_closed ? "[" : "]") + i.lower.exact + ", " + i.upper.exact +
           (i.upper_closed ? "]" : "[");
}

void log_step(const PelidorStep* s, void* user) {
    auto& log = *static_cast<StepLog*>(user);
    std::string r = std::string(s->final ? "final " : "") + s->date.exact + ":";
    for (int32_t i = 0; i < s->piece_count; ++i)
        r += std::string(" ") + s->formulas[s->pieces[i].formula].name + " " +
             interval_text(s->pieces[i].interval);
    if (s->final)
        for (int32_t k = 0; k < s->formula_count; ++k)
            r +=
                std::string(" decided ") + s->formulas[k].name + " " + interval_text(s->decided[k]);
    log.records.push_back(r);
    log.rows.push_back(log.row);
    log.dates.push_back(s->date.value);
}

} // namespace

// The sparse observer hears of the first pass of a run, of the passes with pieces and of the
// closing; every other pass is dated as its contract says (the step before plus one in
// fixed-step mode, else the row's date, +0 for a zero), which is what the full observer gives.
TEST_F(BlockTest, SparseStepObserverSkipsQuietPassesWhoseDatesFollowFromTheRows) {
    write("t.spec", "p\nq\n*\n*\na = p & q\nb = p | q\n*\n"
                    "h1 = a %both%\nh2 = G[0,0.03] b %either held%\nh3 = a & (! a) %never%\n");
    write("pelidor.conf", "V 0 none garb t.spec v_report Verbose VS 0 0 0\n"
                          "F 0 none garb t.spec f_report Verbose FS 0 0 0\n"
                          "S -0.015 0.055 garb t.spec s_report Verbose VS 0 0 0\n"
                          "SF -0.015 none nogarb t.spec sf_report Verbose FS 0 0 0\n"
                          "Q 0 none garb t.spec q_report Quiet VS 0 0 0\n");
    const std::vector<std::string> dates = {"-0.03", "-0.02", "-0.01", "-0",   "0.01", "0.02",
                                            "0.03",  "0.04",  "0.05",  "0.06", "0.07", "0.08"};
    const std::vector<std::pair<double, double>> inputs = {{0, 0},   {1, 0}, {0, 0},  {2, 0},
                                                           {1, 0.5}, {1, 0}, {0, 1},  {1, 1},
                                                           {0, 0},   {1, 1}, {-1, 0}, {0, 0}};
    struct Case {
        const char* model;
        bool decimal;
    };
    const Case cases[] = {{"V", false}, {"V", true}, {"F", false},  {"F", true},
                          {"S", false}, {"S", true}, {"SF", false}, {"Q", true}};
    std::size_t skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.decimal ? " decimal" : " binary"));
        const bool fixed = c.model[0] == 'F' || std::string(c.model) == "SF";
        auto run = [&](bool sparse) {
            StepLog log;
            Model m(c.model, fixed ? SolverMode::fixed_step : SolverMode::variable_step);
            const int b = add(m);
            const PelidorTimeReading reading{sizeof reading, 1, -3, "-0.03"};
            EXPECT_EQ(query_->set_time_reading(c.decimal ? &reading : nullptr), 1);
            (sparse ? query_->set_sparse_step_observer : query_->set_step_observer)(log_step, &log);
            EXPECT_TRUE(m.initialize()) << m.error();
            for (std::size_t i = 0; i < dates.size(); ++i) {
                log.row = static_cast<int>(i);
                // Decimal reading: whole ticks of 0.001 from -0.03.
                const double t = c.decimal ? 10.0 * static_cast<double>(i)
                                           : std::strtod(dates[i].c_str(), nullptr);
                std::vector<double> in{t, inputs[i].first, inputs[i].second};
                EXPECT_TRUE(m.set_input(b, 0, in) && m.step(t, true));
            }
            log.row = -1;
            EXPECT_TRUE(m.terminate());
            query_->set_step_observer(nullptr, nullptr);
            query_->set_time_reading(nullptr);
            return log;
        };
        const StepLog full = run(false), sparse = run(true);
        ASSERT_FALSE(full.records.empty());
        // The first record, those with pieces and the final one, in the same order.
        std::vector<std::string> expected;
        std::vector<int> expected_rows;
        for (std::size_t k = 0; k < full.records.size(); ++k) {
            const std::string& r = full.records[k];
            if (k == 0 || r.back() != ':' || r.rfind("final ", 0) == 0) {
                expected.push_back(r);
                expected_rows.push_back(full.rows[k]);
            }
        }
        EXPECT_EQ(sparse.records, expected);
        EXPECT_EQ(sparse.rows, expected_rows);
        skipped += full.records.size() - sparse.records.size();
        // Every major step from the first record on is a pass until the run closes, dated by
        // the rule.
        const bool any_pass = full.records[0].rfind("final ", 0) != 0;
        ASSERT_TRUE(any_pass);
        double date = sparse.dates[0];
        int row = sparse.rows[0];
        for (std::size_t k = 0; k < full.records.size(); ++k) {
            if (full.records[k].rfind("final ", 0) == 0) break;
            ASSERT_EQ(full.rows[k], row) << k;
            if (k > 0) date = fixed ? date + 1 : std::strtod(dates[row].c_str(), nullptr) + 0.0;
            EXPECT_EQ(std::memcmp(&date, &full.dates[k], sizeof date), 0)
                << "row " << row << ": " << date << " against " << full.dates[k];
            ++row;
        }
    }
    EXPECT_GT(skipped, 10u);
}
