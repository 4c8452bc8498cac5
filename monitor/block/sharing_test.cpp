// Identical sub-formulas written in many hazards and aliases are evaluated once: every hazard of
// a specification that repeats them must get the verdict, the report section and the formula
// trace it gets when it is monitored alone, under every garbage, compact and verbosity setting.
#include "monitor/block/pelidor_query.h"
#include "platform/host/host.hpp"
#include "testing/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

using pelidor::host::Model;
using pelidor::host::SolverMode;

namespace {

constexpr const char* DECLARATIONS = "p\nq\nr\nev^\n*\nx\n*\n"
                                     "a = p & q\n"
                                     "b = p & q\n"
                                     "c = F[0,1] (p | r)\n"
                                     "*\n";

// Written so that the same sub-formulas come back in many hazards, as aliases and inline.
const char* const HAZARDS[] = {
    "p & q",
    "p & q",
    "a",
    "b",
    "(p & q) | (F[0,1] (p | r))",
    "(F[0,1] (p | r)) & (x > 3)",
    "c & (x > 3)",
    "(x > 3) & (! (P[0,1] p))",
    "(! (P[0,1] p)) & r",
    "p S[1,2] q",
    "(p S[1,2] q) & r",
    "q U[0,1.5] r",
    "(q U[0,1.5] r) & (p S[1,2] q)",
    "G[0,2] (p | q)",
    "(G[0,2] (p | q)) & (Top r)",
    "Top r",
    "ev & (p & q)",
    "P[0,3] (ev & (p & q))",
    "(p & q) & (x > 5) & (F[0,1] (p | r))",
    "F[0,3] (q & r & (x > 5))",
    "G[0,10] p",
    "(G[0,10] p) | (G[0,2] (p | q))",
    "(q S[0.5,>=] r) & (! (P[0,1] p)) & (x > 5)",
};
constexpr int HAZARD_COUNT = sizeof HAZARDS / sizeof HAZARDS[0];

struct Row {
    double date;
    double p, q, r, ev, x;
};

std::vector<Row> make_trace() {
    std::mt19937 rng(7);
    std::vector<Row> rows;
    for (int i = 0; i < 60; ++i) {
        auto bit = [&](int in) { return static_cast<double>(rng() % in == 0); };
        rows.push_back(Row{0.25 * i, bit(2), bit(3), bit(4), bit(7), double(rng() % 7)});
    }
    return rows;
}

// What one hazard got: its verdict record, its section of the full report and its trace.
struct Outcome {
    std::string verdict, section, trace;
};

std::string text(const PelidorInterval& i) {
    if (i.empty) return "empty";
    return std::string(i.lower_closed ? "[" : "]") + i.lower.exact + ", " + i.upper.exact +
           (i.upper_closed ? "]" : "[");
}

void keep_verdict(const PelidorVerdict* v, void* user) {
    auto& out = *static_cast<std::map<std::string, Outcome>*>(user);
    std::string s = std::to_string(v->verdict) + " ci " + text(v->calculus_interval);
    if (v->verdict == PELIDOR_VERDICT_DETECTED)
        s += std::string(" first ") + v->first_occurrence.exact + " at " + v->detection_date.exact +
             (v->detected_at_end ? " (end)" : "");
    for (int32_t i = 0; i < v->interval_count; ++i) s += " " + text(v->intervals[i]);
    if (v->has_decided_until)
        s += std::string(" decided ") + v->decided_until.exact + (v->decided_closed ? "]" : "[");
    if (v->verdict == PELIDOR_VERDICT_PENDING)
        s +=
            std::string(" pending ") + (v->pending_from_closed ? "[" : "]") + v->pending_from.exact;
    out[v->name].verdict = s;
}

void keep_trace(const PelidorStep* step, void* user) {
    auto& out = *static_cast<std::map<std::string, Outcome>*>(user);
    for (int32_t i = 0; i < step->piece_count; ++i) {
        const PelidorPiece& piece = step->pieces[i];
        const PelidorFormula& f = step->formulas[piece.formula];
        if (f.alias) continue; // which hazards an alias serves depends on the specification
        out[f.name].trace += std::string(step->date.exact) + ":" + text(piece.interval) + " ";
    }
    if (!step->final) return;
    for (int32_t k = 0; k < step->formula_count; ++k)
        if (!step->formulas[k].alias)
            out[step->formulas[k].name].trace += "decided " + text(step->decided[k]);
}

// The section of hazard `name` in the full report, with the anchors' numbering (positions,
// listing counters) left out.
std::string section(const std::string& report, const std::string& name, int position) {
    const std::string start = "<A name=\"form_" + std::to_string(position) + "\">";
    size_t from = report.find(start);
    // The hazards list links to every section: the section is the anchor's second place.
    if (from != std::string::npos && report.find(start, from + 1) != std::string::npos)
        from = report.find(start, from + 1);
    if (from == std::string::npos) return "no section for " + name;
    const size_t to = report.find("(Return to hazards list)", from);
    std::string s = report.substr(from, to == std::string::npos ? std::string::npos : to - from);
    s = std::regex_replace(s, std::regex("form_[0-9]+\""), "form_\"");
    s = std::regex_replace(s, std::regex("(form_[^\"]*)_[0-9]+\""), "$1\"");
    return s;
}

class SharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_.emplace("sharing");
        scratch_->install();
        static void* handle = ::dlopen(PELIDOR_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override { scratch_.reset(); }

    // Runs the hazards given (positions into HAZARDS) under the configuration record's settings.
    std::map<std::string, Outcome> run(const std::vector<int>& hazards, const std::string& record,
                                       const std::vector<Row>& trace) {
        std::string spec = DECLARATIONS;
        for (int k : hazards) spec += "h" + std::to_string(k) + " = " + HAZARDS[k] + "\n";
        scratch_->write("m.spec", spec);
        scratch_->write("pelidor.conf", "M " + record + "\n");
        std::map<std::string, Outcome> out;
        Model m("M", SolverMode::variable_step);
        const int b = m.add_block(PELIDOR_MODULE);
        auto entry = reinterpret_cast<pelidor_query_fn>(m.symbol(b, PELIDOR_QUERY_SYMBOL));
        const PelidorQuery* query = entry ? entry() : nullptr;
        EXPECT_NE(query, nullptr);
        if (!query) return out;
        query->set_observer(keep_verdict, &out);
        query->set_step_observer(keep_trace, &out);
        EXPECT_TRUE(m.initialize()) << m.error();
        for (const Row& row : trace) {
            std::vector<double> in{row.date, row.p, row.q, row.r, row.ev, row.x};
            if (!m.set_input(b, 0, in) || !m.step(row.date, true)) break;
        }
        EXPECT_TRUE(m.terminate());
        query->set_observer(nullptr, nullptr);
        query->set_step_observer(nullptr, nullptr);
        const std::string report = scratch_->read("m_report_full.html");
        for (size_t i = 0; i < hazards.size(); ++i) {
            const std::string name = "h" + std::to_string(hazards[i]);
            out[name].section = section(report, name, static_cast<int>(i));
        }
        return out;
    }
    std::optional<pelidor::testing::ScratchFolder> scratch_;
};

TEST_F(SharingTest, EveryHazardGetsWhatItGetsWhenMonitoredAlone) {
    const std::vector<Row> trace = make_trace();
    // start stop garbage spec report verbosity mode reserved period compact
    const char* const records[] = {
        "0 none garb m.spec m_report NotVerbose VS 0 0.01 0",
        "0 none nogarb m.spec m_report NotVerbose VS 0 0.01 0",
        "0 none garb m.spec m_report NotVerbose VS 0 0.01 1",
        "0 none nogarb m.spec m_report Verbose VS 0 0.01 0",
        "0 none nogarb m.spec m_report Verbose VS 0 0.01 1",
        "0 none garb m.spec m_report Verbose VS 0 0.01 0",
        "0 9.5 garb m.spec m_report NotVerbose VS 0 0.01 0",
    };
    std::vector<int> all;
    for (int k = 0; k < HAZARD_COUNT; ++k) all.push_back(k);
    for (const char* record : records) {
        SCOPED_TRACE(record);
        const std::string r = record;
        const bool listing_depends_on_others =
            r.find(" Verbose ") != std::string::npos &&
            (r.back() == '1' || r.find(" garb ") != std::string::npos);
        const std::map<std::string, Outcome> together = run(all, record, trace);
        int detected = 0;
        for (int k = 0; k < HAZARD_COUNT; ++k) {
            const std::string name = "h" + std::to_string(k);
            SCOPED_TRACE(name + " = " + HAZARDS[k]);
            const std::map<std::string, Outcome> alone = run({k}, record, trace);
            ASSERT_EQ(together.count(name), 1u);
            ASSERT_EQ(alone.count(name), 1u);
            const Outcome& t = together.at(name);
            const Outcome& a = alone.at(name);
            EXPECT_EQ(t.verdict, a.verdict);
            // A verbose listing shows the inputs' lists as the whole specification keeps them
            // (trimmed for the slowest reader, or kept only when a delayed formula reads them):
            // there the section depends on the other hazards.
            if (!listing_depends_on_others) {
                EXPECT_EQ(t.section, a.section);
            }
            EXPECT_EQ(t.trace, a.trace);
            detected += t.verdict.rfind("1 ", 0) == 0;
        }
        // Both kinds of verdict are exercised.
        EXPECT_GT(detected, 3);
        EXPECT_LT(detected, HAZARD_COUNT - 2);
    }
}

} // namespace
