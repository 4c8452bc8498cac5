// The pictures of a run: the reduction of long inputs, the time unit of the waveform export,
// the waveforms read back by a real reader against the verdict file, the timeline keeping what
// the reports trimmed, and the timeline page as headless Chromium draws it.
#include "cli/run_record.hpp"
#include "cli/timeline.hpp"
#include "cli/vcd_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace pelidor::cli;

namespace {

// A file that cannot be opened gives an empty text instead of an error, so a missing output shows
// up as a failed content check in the calling test.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces an existing file, which lets a test put its own pelidor.conf over the copied one. The
// stream closes on return, so a program started afterwards reads the complete text.
void put(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The shell's command -v succeeds only when it can resolve the name, so the exit status alone
// answers the question and the output is dropped.
bool tool(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// A scratch folder holding the tram example (or the given files).
class PictureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name and the process id together keep tests of parallel processes out of each
        // other's folder.
        dir_ = fs::temp_directory_path() /
               ("pelidor_pictures_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left: fs::copy_file without
        // options fails when its target exists.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* f : {"pelidor.conf", "tram.spec", "trace.csv"})
            fs::copy_file(fs::path(PELIDOR_EXAMPLES) / "tram" / f, dir_ / f);
    }
    void TearDown() override {
        // The path is still empty if SetUp failed before assigning it.
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // Runs the program in the folder; returns its exit status, standard output in out.
    int run(const std::string& args, std::string& out) {
        // std::system hands back only a status, so both output streams go to files in the folder.
        // The quotes keep paths with spaces in one piece, and && stops the program from starting
        // in the wrong folder if cd fails.
        const std::string command =
            "cd '" + dir_.string() + "' && '" PELIDOR_PROGRAM "' " + args + " > .out 2> .err";
        const int status = std::system(command.c_str());
        out = slurp(dir_ / ".out");
        // The result -1 stands for a shell that did not exit normally; it lies outside 0 to 255
        // and so matches no expected status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    fs::path dir_;
};

// ---- Long inputs ----------------------------------------------------------------------------

TEST(InputTrackTest, ReducedInputsKeepEveryBucketsLowestAndHighestValue) {
    // A changes_at_most of 0 selects the second half of the loop, where the track must have been
    // reduced; any other value is an upper bound on the change points of a track that must still
    // be exact.
    struct Case {
        const char* name;
        InputKind kind;
        double (*input)(long row);
        std::size_t changes_at_most; // exact below the cap, reduced beyond
    };
    // Truth values as the block takes them: |x| >= 1.
    const Case cases[] = {
        {"square wave", InputKind::signal, [](long r) { return (r / 7) % 2 == 0 ? 1.0 : 0.0; }, 0},
        {"ramp", InputKind::signal, [](long r) { return static_cast<double>(r) * 0.5; }, 0},
        {"single spike", InputKind::signal, [](long r) { return r == 54321 ? 99.0 : 1.0; }, 3},
        {"constant", InputKind::signal, [](long) { return 4.0; }, 1},
        {"signed zeros and NaN", InputKind::signal,
         [](long r) {
             // Runs of 4000 rows over 100000 rows make 25 change points, within the bound of 30.
             // Two of the four values are -0.0 and 0.0, which compare equal, so a change point
             // between them passes only because the check below looks at bits.
             const long k = r / 4000 % 4;
             return k == 0 ? -0.0 : k == 1 ? 0.0 : k == 2 ? NAN : 1.0;
         },
         30},
        {"truth of changing inputs", InputKind::proposition,
         [](long r) { return (r / 3) % 2 == 0 ? static_cast<double>(r % 4) + 1.0 : 0.5; }, 0},
        {"truth of changing inputs, runs", InputKind::event,
         [](long r) { return (r / 4000) % 2 == 0 ? (r % 2 == 0 ? 1.0 : -2.0) : r % 3 * 0.25; }, 30},
    };
    const long rows = 100000;
    // The square wave changes value every 7 rows, about 14286 times, and the ramp at every row,
    // both far over the cap of 100. The spike changes at rows 0, 54321 and 54322 only, so it stays
    // exact.
    const std::size_t cap = 100, buckets = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works out the expected value apart from the track: a signal is kept as it is, any other
        // kind becomes its truth value. An input of -2.0 counts as 1 and 0.5 as 0, so a run
        // alternating between 1.0 and -2.0 holds no change.
        const auto value_of = [&](long r) {
            const double x = c.input(r);
            return c.kind == InputKind::signal ? x : std::fabs(x) >= 1.0 ? 1.0 : 0.0;
        };
        InputTrack t("x", c.kind, cap, buckets);
        for (long r = 0; r < rows; ++r) t.add(0.01 * static_cast<double>(r), c.input(r));
        if (c.changes_at_most != 0) {
            ASSERT_FALSE(t.reduced());
            EXPECT_LE(t.dates().size(), c.changes_at_most);
            // Each change point is where the value changed.
            for (std::size_t i = 0; i < t.dates().size(); ++i) {
                // Recovers the row number from its date. The quotient may fall just beside a whole
                // number, so it is rounded to the nearest one; truncation could pick the row
                // before.
                const long r = std::lround(t.dates()[i] / 0.01);
                // Compares representations, since with == a NaN would differ from itself and -0.0
                // would equal 0.0.
                const auto bits = [](double v) {
                    uint64_t b;
                    std::memcpy(&b, &v, sizeof b);
                    return b;
                };
                EXPECT_EQ(bits(t.values()[i]), bits(value_of(r)));
                // Row 0 has no predecessor; its change point is simply the start of the track.
                if (r > 0) {
                    EXPECT_NE(bits(value_of(r - 1)), bits(value_of(r)));
                }
            }
            continue;
        }
        ASSERT_TRUE(t.reduced());
        EXPECT_LE(t.buckets().size(), buckets);
        // Against the rows: each bucket's range is that of the values it holds, the value carried
        // into it included.
        std::map<int64_t, std::pair<double, double>> expected;
        // NaN means that no row has been seen yet, so the first bucket starts without a carried
        // value.
        double carried = NAN;
        int64_t current = -1;
        for (long r = 0; r < rows; ++r) {
            const double d = 0.01 * static_cast<double>(r), v = value_of(r);
            // Uses the origin and width the track reports, so the test depends on neither how they
            // were chosen nor how often they were adapted while rows were added.
            const auto k = static_cast<int64_t>(std::floor((d - t.origin()) / t.width()));
            // The last value of the previous bucket still holds at the start of the new one, so it
            // opens the range. If 1 is carried into a bucket whose rows are all 0, the expected
            // range is 0 to 1.
            if (k != current) {
                if (!std::isnan(carried)) expected[k] = {carried, carried};
                current = k;
            }
            // Inserts only when no carried value opened this bucket, which is the case for the
            // first one; otherwise the existing range is widened by the two lines below.
            auto [it, fresh] = expected.try_emplace(k, v, v);
            it->second.first = std::fmin(it->second.first, v);
            it->second.second = std::fmax(it->second.second, v);
            carried = v;
        }
        // Equal counts together with the lookup of every index below rule out both missing and
        // surplus buckets.
        ASSERT_EQ(t.buckets().size(), expected.size());
        for (const InputTrack::Bucket& b : t.buckets()) {
            SCOPED_TRACE(b.index);
            ASSERT_TRUE(expected.count(b.index));
            EXPECT_EQ(b.lo, expected[b.index].first);
            EXPECT_EQ(b.hi, expected[b.index].second);
        }
        // The first bucket is enough to give the minimum of the run for these inputs: the ramp
        // starts at 0, and the two alternating ones reach 0 by row 7.
        EXPECT_EQ(t.lowest(), expected.begin()->second.first);
    }
}

// ---- Waveform time unit ---------------------------------------------------------------------

TEST(WaveformTime, DatesBecomeWholeUnitsOrAreCountedAsRounded) {
    // The fields ticks and rounded are compared only where fits is true; in the refused cases
    // their values are placeholders.
    struct Case {
        double date;
        int places;
        bool fits;
        int64_t ticks;
        bool rounded;
    };
    // A tick is the date times ten to the power of places: 32.41 at 2 places is 3241. The sum 0.1
    // + 0.2 is rounded even at 15 places, because its last digit lies at the 17th. The date 5e18
    // would fit into an int64_t, whose largest value is about 9.22e18, yet it must be refused, so
    // the accepted range ends below that of the type.
    const Case cases[] = {
        {0.01, 2, true, 1, false},
        {32.41, 2, true, 3241, false},
        {0.1 + 0.2, 2, true, 30, true}, // 0.30000000000000004
        {0.1 + 0.2, 15, true, 300000000000000, true},
        {1e-15, 15, true, 1, false},
        {123456.5, 1, true, 1234565, false},
        {-2.5, 1, true, -25, false},
        {0.125, 2, true, 13, true}, // ties away from zero
        {0.0, 15, true, 0, false},
        {1e20, 0, false, 0, false},
        {5e18, 0, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.date << " at " << c.places << " places");
        int64_t ticks = -1;
        bool rounded = false;
        ASSERT_EQ(ticks_of(decimal_of(c.date), TimeScale{c.places}, ticks, rounded), c.fits);
        if (!c.fits) continue;
        EXPECT_EQ(ticks, c.ticks);
        EXPECT_EQ(rounded, c.rounded);
    }
    // A bound between two doubles is not exact; a decimal text is read as written.
    bool exact = true;
    // The hexadecimal text has 15 digits after the point while a double holds 13, and the extra
    // ones are not zero, so no double equals this bound. The digits expected are those of the
    // double given beside it, 32.00999999999999.
    const Decimal between = decimal_of(Bound{32.00999999999999, "0x1.00147ae147ae0ccp+5"}, exact);
    EXPECT_FALSE(exact);
    EXPECT_EQ(between.digits, 3200999999999999u);
    // The flag is still false from the call before, so this also shows that an exact bound sets it
    // to true. The text 13.4 is read as 134 times ten to the power of -1.
    const Decimal written = decimal_of(Bound{13.4, "13.4"}, exact);
    EXPECT_TRUE(exact);
    EXPECT_EQ(written.digits, 134u);
    EXPECT_EQ(written.exponent, -1);
    // A scale of n places has a unit of ten to the power of -n seconds, written with the unit
    // names a value change dump allows: 2 places is 0.01 s, hence 10 ms.
    EXPECT_STREQ(TimeScale{0}.text(), "1 s");
    EXPECT_STREQ(TimeScale{2}.text(), "10 ms");
    EXPECT_STREQ(TimeScale{15}.text(), "1 fs");
}

// ---- Waveforms read back --------------------------------------------------------------------

// A value change dump as a reader wrote it back: the variables by name and their changes.
struct Dump {
    std::string timescale;
    std::map<std::string, std::vector<std::pair<int64_t, std::string>>> changes; // by name
};

// Reads the dump word by word in two phases. Up to $enddefinitions it collects the time unit and
// the identifier of each variable; after that each word is a time, a change or a keyword. The
// lines "$var wire 1 ! x $end", "#5" and "1!" thus give x the change (5, "1").
Dump read_dump(const std::string& text) {
    Dump d;
    std::map<std::string, std::string> names; // identifier -> name
    std::istringstream in(text);
    std::string token;
    int64_t now = 0;
    bool header = true;
    while (in >> token) {
        if (header) {
            if (token == "$timescale") {
                std::string part;
                // Parts are joined by one space, so "10ms" and "1 s" stay distinguishable and the
                // comparisons below see the spacing of whoever wrote the dump.
                while (in >> part && part != "$end")
                    d.timescale += (d.timescale.empty() ? "" : " ") + part;
            } else if (token == "$var") {
                std::string type, size, id, name;
                in >> type >> size >> id >> name;
                // The remaining words of the declaration, up to its $end, match none of the
                // branches and fall through the header loop.
                names[id] = name;
            } else if (token == "$enddefinitions") {
                header = false;
            }
            continue;
        }
        // Only the keyword is skipped: the initial values listed after $dumpvars are still read as
        // changes, at the current time.
        if (token[0] == '$') continue; // $dumpvars, $end
        if (token[0] == '#') {
            now = std::stoll(token.substr(1));
        } else if (token[0] == 'r' || token[0] == 'R') {
            std::string id;
            in >> id;
            // A real change consists of two words, as in "r2.5 %", so the identifier has to be
            // fetched here. Left in the stream, it would be taken for a change of its own.
            d.changes[names[id]].emplace_back(now, token.substr(1));
        } else {
            // A scalar change is one word: the first character is the value and the rest is the
            // identifier.
            d.changes[names[token.substr(1)]].emplace_back(now, token.substr(0, 1));
        }
    }
    return d;
}

// The value a variable has at a time ("" before its first change).
std::string value_at(const std::vector<std::pair<int64_t, std::string>>& changes, int64_t t) {
    // Relies on the changes being in ascending time order, as the dump lists them. A change at
    // exactly t already counts, and of several at the same time the last one wins.
    std::string v;
    for (const auto& [when, value] : changes) {
        if (when > t) break;
        v = value;
    }
    return v;
}

// Numbers following `"key": ` in a JSON text, in order.
std::vector<double> json_numbers(const std::string& text, const std::string& key) {
    // Depends on the exact spacing of one blank after the colon. The conversion stops at the first
    // character that cannot belong to a number, so the comma or bracket that follows does no harm.
    std::vector<double> out;
    const std::string k = "\"" + key + "\": ";
    for (std::size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 1))
        out.push_back(std::strtod(text.c_str() + at + k.size(), nullptr));
    return out;
}

TEST_F(PictureTest, WaveformsReadBackMatchTheVerdictsAndTheTrace) {
    if (!tool("vcd2fst") || !tool("fst2vcd"))
        GTEST_SKIP() << "vcd2fst/fst2vcd (Debian gtkwave) not installed";
    std::string out;
    // The tests here expect status 1 from runs that detect a hazard, which this trace does, so 1
    // is the good outcome.
    ASSERT_EQ(run("run tram trace.csv --json v.json --vcd tram.vcd", out), 1);
    EXPECT_TRUE(has(out, "waveforms: tram.vcd (time unit 10 ms")) << out;
    const std::string convert = "cd '" + dir_.string() +
                                "' && vcd2fst tram.vcd tram.fst >/dev/null 2>&1 && fst2vcd "
                                "tram.fst > back.vcd 2>/dev/null";
    ASSERT_EQ(std::system(convert.c_str()), 0);
    const Dump dump = read_dump(slurp(dir_ / "back.vcd"));
    // The converter writes the unit without a space, unlike the "10 ms" that the program prints.
    EXPECT_EQ(dump.timescale, "10ms");

    // Every hazard: 1 exactly on its intervals of the verdict file (dates in hundredths).
    const std::string json = slurp(dir_ / "v.json");
    std::size_t at = 0;
    int hazards = 0;
    while ((at = json.find("\"name\": \"", at)) != std::string::npos) {
        // Steps over the 9 characters of the matched key and opening quote, which puts the
        // position on the name and also keeps the next search from finding the same entry.
        at += 9;
        const std::string name = json.substr(at, json.find('"', at) - at);
        // An entry ends at a closing brace indented by four spaces, so this parsing is tied to the
        // layout of the verdict file.
        const std::size_t end = json.find("\n    }", at);
        const std::string entry = json.substr(at, end - at);
        const std::size_t list = entry.find("\"intervals\": [");
        ASSERT_NE(list, std::string::npos);
        const std::string intervals = entry.substr(list);
        // Searching from the interval list onwards leaves out the other fields of the entry. The
        // values come as lower, upper, lower, upper, and the closed flags must run in parallel
        // with them.
        std::vector<double> values = json_numbers(intervals, "value");
        std::vector<bool> closed; // lower, upper of each interval
        for (std::size_t c = intervals.find("_closed\": "); c != std::string::npos;
             c = intervals.find("_closed\": ", c + 1))
            closed.push_back(intervals.compare(c + 10, 4, "true") == 0);
        ASSERT_EQ(closed.size(), values.size());
        SCOPED_TRACE(name);
        ASSERT_TRUE(dump.changes.count(name));
        const auto& changes = dump.changes.at(name);
        // The dump's spans where the hazard is 1.
        std::vector<std::pair<int64_t, int64_t>> ones;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            // A span of 1 lasts until the next change; the last one has no end and is given the
            // largest time instead.
            if (changes[i].second != "1") continue;
            const int64_t stop = i + 1 < changes.size() ? changes[i + 1].first : INT64_MAX;
            ones.emplace_back(changes[i].first, stop);
        }
        std::vector<std::pair<int64_t, int64_t>> expected;
        // The truth at each hundredth; a single date shows as one unit.
        for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
            const int64_t lo = std::llround(values[i] * 100),
                          hi = std::llround(values[i + 1] * 100);
            // Turns an interval into a half-open span of ticks. For [32, 32.4] the ends 3200 and
            // 3240 give 3200 to 3241, as the closed upper date fills its own unit; with both ends
            // open it would be 3201 to 3240. An open interval one unit wide, such as ]1, 1.01[,
            // leaves nothing (101 to 101) and is expected as the single unit 100 to 101.
            const int64_t start = closed[i] ? lo : lo + 1, end = closed[i + 1] ? hi + 1 : hi;
            expected.push_back(end > start ? std::make_pair(start, end)
                                           : std::make_pair(lo, lo + 1));
        }
        EXPECT_EQ(ones, expected);
        // Each hazard has to begin with a known 0, not with an undecided value.
        EXPECT_EQ(changes.front().second, "0");
        ++hazards;
    }
    // Without this count the test would pass on a verdict file in which the search found no entry.
    EXPECT_EQ(hazards, 9);

    // Every input at every row of the trace.
    std::istringstream trace(slurp(dir_ / "trace.csv"));
    std::string line;
    std::getline(trace, line);
    const std::vector<std::string> columns = {"time",   "door_open", "moving",    "alarm",
                                              "button", "speed",     "cabin_temp"};
    int rows = 0;
    while (std::getline(trace, line)) {
        std::istringstream cells(line);
        std::vector<std::string> cell;
        for (std::string c; std::getline(cells, c, ',');) cell.push_back(c);
        // Dates become hundredths to match the dump's unit of 10 ms: the row at 10.00 is looked up
        // at tick 1000.
        const int64_t t = std::llround(std::stod(cell[0]) * 100);
        for (std::size_t k = 1; k < columns.size(); ++k) {
            // A column absent from the dump makes at() throw, which fails the test rather than
            // comparing against an empty history.
            const std::string got = value_at(dump.changes.at(columns[k]), t);
            // Columns 5 and 6 are the two signals, compared as numbers because the trace and the
            // dump may write the same number differently. The columns before them are single
            // digits and have to match as text.
            if (k >= 5)
                ASSERT_EQ(std::stod(got), std::stod(cell[k])) << columns[k] << " at " << cell[0];
            else
                ASSERT_EQ(got, cell[k]) << columns[k] << " at " << cell[0];
        }
        ++rows;
    }
    EXPECT_EQ(rows, 6000);
}

// ---- The timeline keeps the whole run --------------------------------------------------------

TEST_F(PictureTest, TimelineKeepsAliasIntervalsTheReportTrimmed) {
    put(dir_ / "pelidor.conf", "small 0 none garb small.spec small_report Verbose VS 0 0.01 0\n");
    put(dir_ / "small.spec", "a\nb\n*\n*\nx = ! a\n*\nh = x & b %both%\n");
    // x holds on [0, 2[ and from 5; b from 6: h is detected at 6.
    std::string trace = "time,a,b\n";
    // Of the nine rows, a is 1 only at 2, 3 and 4, which makes its negation x false there, and b
    // is 1 from 6 on.
    for (int t = 0; t <= 8; ++t)
        trace += std::to_string(t) + "," + (t < 2 || t >= 5 ? "0" : "1") + "," +
                 (t >= 6 ? "1" : "0") + "\n";
    put(dir_ / "small.csv", trace);
    std::string out;
    ASSERT_EQ(run("run small small.csv --timeline page.html --vcd small.vcd", out), 1) << out;
    EXPECT_TRUE(has(out, "timeline: page.html\n")) << out;
    const std::string page = slurp(dir_ / "page.html");
    const std::string report = slurp(dir_ / "small_report_full.html");
    // The report's listing of x has lost [0, 2[; the timeline has both intervals of x.
    EXPECT_FALSE(has(report, "[0, 2[")) << report;
    EXPECT_TRUE(has(page, "{\"name\":\"x\",\"alias\":true,\"hazard\":0,")) << page;
    // Each interval takes three numbers: lower date, upper date and a code for its ends. Here [0,
    // 2[ appears as 0,2,1 and [5, 6] as 5,6,3, so 1 goes with a closed lower end only and 3 with
    // both ends closed.
    EXPECT_TRUE(has(page, "\"iv\":[0,2,1,5,6,3]")) << page;
    EXPECT_TRUE(has(page, "{\"name\":\"h\",\"alias\":false,\"hazard\":0,\"verdict\":\"detected\","))
        << page;
    EXPECT_TRUE(has(page, "\"first\":6,\"detection\":6,\"decided\":6,")) << page;
    // Self-contained: nothing is fetched.
    EXPECT_FALSE(has(page, "src=\"http"));
    EXPECT_FALSE(has(page, "<link"));
    // The dump has x in its aliases scope, 1 on [0, 2[.
    const Dump dump = read_dump(slurp(dir_ / "small.vcd"));
    // This dump is read as the program wrote it, without the converters, so the space stays in the
    // unit. All dates are whole, so one second is fine enough.
    EXPECT_EQ(dump.timescale, "1 s");
    ASSERT_TRUE(dump.changes.count("x"));
    EXPECT_EQ(value_at(dump.changes.at("x"), 1), "1");
    EXPECT_EQ(value_at(dump.changes.at("x"), 3), "0");
    EXPECT_EQ(value_at(dump.changes.at("x"), 5), "1");
    EXPECT_EQ(value_at(dump.changes.at("x"), 6), "1"); // closed at 6
    // The expected text is the dump format's unknown state; that the alias is also called x is a
    // coincidence.
    EXPECT_EQ(value_at(dump.changes.at("x"), 7), "x"); // not decided after 6
    EXPECT_EQ(value_at(dump.changes.at("h"), 6), "1");
    EXPECT_TRUE(has(slurp(dir_ / "small.vcd"), "$scope module aliases $end"));

    // Without the option the page goes next to the reports; --no-timeline writes none.
    ASSERT_EQ(run("run small small.csv", out), 1);
    EXPECT_TRUE(has(out, "timeline: ./small_report_timeline.html\n")) << out;
    EXPECT_TRUE(fs::exists(dir_ / "small_report_timeline.html"));
    // The page of the run above has to go first, or the last check would find it although the new
    // run wrote nothing.
    fs::remove(dir_ / "small_report_timeline.html");
    ASSERT_EQ(run("run small small.csv --no-timeline", out), 1);
    EXPECT_FALSE(has(out, "timeline:"));
    EXPECT_FALSE(fs::exists(dir_ / "small_report_timeline.html"));
}

// Every row after the first observation is dated as the monitor dates its steps, whether or not
// the monitor reported on it: its date (0 for a -0, also where the run closes), or the step
// count in fixed-step mode; rows after the run closed keep their dates, or keep counting.
TEST_F(PictureTest, TimelineDatesEveryRowAsTheMonitorDoes) {
    put(dir_ / "pelidor.conf", "z -5 0 garb z.spec z_report Verbose VS 0 0 0\n"
                               "zv -5 none garb z.spec zv_report Verbose VS 0 0 0\n"
                               "zf -5 none garb z.spec zf_report Verbose FS 0 0 0\n"
                               "zs -0.015 none garb z.spec zs_report Verbose FS 0 0 0\n");
    put(dir_ / "z.spec", "p\nq\n*\n*\n*\nh = p & q %never%\n");
    // No row has p and q true together, so h never holds and each run below is expected to exit
    // with 0. The date -0 in the fourth row is there to be shown as plain 0.
    put(dir_ / "z.csv", "time,p,q\n-0.03,False,True\n-0.02,False,False\n-0.01,False,True\n"
                        "-0,True,False\n0.01,False,True\n0.02,True,False\n0.03,False,False\n");
    struct Case {
        const char* args;
        std::vector<std::string> parts;
    };
    // The two date lists are the rows where p and where q take a new value. In the file p reads F
    // F F T F T F, so it changes at the first row and then at 0, 0.01, 0.02 and 0.03, while q
    // stays unchanged only at the last row.
    const std::vector<std::string> rows = {"\"first\":-0.03,\"last\":0.03,\"rows\":7,",
                                           "\"t\":[-0.03,0,0.01,0.02,0.03]",
                                           "\"t\":[-0.03,-0.02,-0.01,0,0.01,0.02]"};
    // Takes the list by value, so each case extends its own copy and the shared rows stay as they
    // are.
    auto with = [](std::vector<std::string> parts, const std::string& part) {
        parts.push_back(part);
        return parts;
    };
    // In fixed-step mode the dates are row counts: the seven rows of zf run from 0 to 6, and p
    // changes at 0, 3, 4, 5 and 6. For zs the first row at or after -0.015 is the one at -0.01,
    // which becomes step 0 and leaves five rows, 0 to 4.
    const Case cases[] = {
        // The stop date closes the run at -0.
        {"run z z.csv", with(rows, "\"decided\":0,")},
        {"run z z.csv --binary-time", with(rows, "\"decided\":0,")},
        {"run zv z.csv", with(rows, "\"decided\":0.03,")},
        {"run zv z.csv --binary-time", with(rows, "\"decided\":0.03,")},
        {"run zf z.csv",
         {"\"first\":0,\"last\":6,\"rows\":7,", "\"t\":[0,3,4,5,6]", "\"t\":[0,1,2,3,4,5]",
          "\"decided\":6,"}},
        // From the first row at or after the start date.
        {"run zs z.csv",
         {"\"first\":0,\"last\":4,\"rows\":5,", "\"t\":[0,1,2,3,4]", "\"t\":[0,1,2,3]",
          "\"decided\":4,"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        ASSERT_EQ(run(std::string(c.args) + " --timeline page.html", out), 0) << out;
        const std::string page = slurp(dir_ / "page.html");
        for (const std::string& part : c.parts) EXPECT_TRUE(has(page, part)) << part;
    }
}

// ---- The page in a browser ------------------------------------------------------------------

const char* const CHROMIUM = "/usr/bin/chromium";
// Starts with a space because it is appended directly to the program path. Without --no-sandbox
// Chromium refuses to start as root, which is common in containers.
const std::string CHROMIUM_FLAGS =
    " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
    " --disable-background-networking --disable-component-update --disable-sync";

// Loads the timeline into a frame of the same origin, reads its lanes and markers, hovers over
// two lanes and writes what it found as tab-separated lines.
const char* const PROBE_PAGE = R"(<html><body><pre id="out"></pre>
<iframe id="f" style="width:1400px;height:900px"></iframe><script>
var r = new XMLHttpRequest(); r.open('GET', 'tram_report_timeline.html', false); r.send();
var f = document.getElementById('f');
f.onload = function () {
  var w = f.contentWindow, d = f.contentDocument, out = [];
  d.querySelectorAll('.lane[data-kind]').forEach(function (l) {
    out.push(['LANE', l.dataset.kind, l.dataset.name, l.dataset.verdict || ''].join('\t')); });
  d.querySelectorAll('.marker').forEach(function (m) {
    out.push(['MARK', m.closest('.lane').dataset.name, m.className, m.dataset.date].join('\t')); });
  d.querySelectorAll('.lane.hazard a').forEach(function (a) {
    out.push(['LINK', a.textContent, a.getAttribute('href')].join('\t')); });
  function hover(name, a, b, t) {
    w.pelidorTimeline.setView(a, b);
    var plot = d.querySelector('.lane[data-name="' + name + '"] .plot');
    var box = plot.getBoundingClientRect();
    plot.dispatchEvent(new w.MouseEvent('mousemove', { bubbles: true,
      clientX: w.pelidorTimeline.clientX(t), clientY: box.top + 5 }));
    out.push(['TIP', name, d.getElementById('tip').textContent.replace(/\n/g, '|')].join('\t'));
  }
  hover('speed', 9.9, 10.1, 10.005);
  hover('overspeed', 31.9, 32.5, 32.2);
  hover('cabin_overheat', 0, 59.99, 20);
  out.push('DRAWMS\t' + d.getElementById('board').dataset.drawMs);
  document.getElementById('out').textContent = out.join('\n');
};
f.srcdoc = r.responseText;
</script></body></html>)";

// The ampersand comes last in the table: decoded first, it would turn "&amp;lt;" into "&lt;" and
// then wrongly into "<". Each search resumes after the replaced character, so a decoded ampersand
// is not read a second time.
std::string unescape(std::string s) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
            s.replace(at, std::strlen(from), to);
    }
    return s;
}

TEST_F(PictureTest, TimelineShowsLanesMarkersAndValuesInChromium) {
    if (::access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "headless Chromium not installed";
    std::string out;
    // No --timeline here, so the page gets its default name in the folder. The probe loads it by
    // that relative name and therefore has to be written beside it.
    ASSERT_EQ(run("run tram trace.csv", out), 1);
    put(dir_ / "probe.html", PROBE_PAGE);
    // A file page may read another file only with --allow-file-access-from-files, which the
    // probe's request needs. The virtual time budget gives the frame time to load before the
    // document is dumped, and timeout ends a browser that hangs, with a status other than 0.
    const std::string browse = "cd '" + dir_.string() + "' && timeout 90 " + CHROMIUM +
                               CHROMIUM_FLAGS +
                               " --allow-file-access-from-files --virtual-time-budget=5000"
                               " --user-data-dir='" +
                               (dir_ / "profile").string() + "' --dump-dom 'file://" +
                               (dir_ / "probe.html").string() + "' > dom.txt 2>/dev/null";
    ASSERT_EQ(std::system(browse.c_str()), 0);
    const std::string dom = slurp(dir_ / "dom.txt");
    const size_t open = dom.find("<pre id=\"out\">"), close = dom.find("</pre>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    std::map<std::string, std::vector<std::vector<std::string>>> found; // by first field
    // The opening tag is 14 characters long. The dump escapes the text inside the block, so the
    // first closing tag is the real one and the text must be unescaped before it is split.
    std::istringstream lines(unescape(dom.substr(open + 14, close - open - 14)));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string c; std::getline(cells, c, '\t');) fields.push_back(c);
        fields.resize(4); // a last empty field has no tab after it
        found[fields[0]].push_back(fields);
    }
    ASSERT_FALSE(found.empty()) << dom;

    // Lanes: the inputs with their kinds, the hazards with their verdicts, the alias below its
    // hazard.
    std::vector<std::string> lanes;
    // Inputs and aliases carry no verdict, which is why their expected lines end in a space.
    for (const auto& f : found["LANE"]) lanes.push_back(f[1] + " " + f[2] + " " + f[3]);
    const std::vector<std::string> expected_lanes = {
        "proposition door_open ",
        "proposition moving ",
        "proposition alarm ",
        "event button ",
        "signal speed ",
        "signal cabin_temp ",
        "hazard doors_open_while_moving clean",
        "hazard overspeed_without_alarm detected",
        "alias overspeed ",
        "hazard emergency_button_while_moving detected",
        "hazard cabin_overheat clean",
        "hazard alarm_too_late detected",
        "hazard doors_opened_too_soon detected",
        "hazard doors_held_open detected",
        "hazard door_opened_while_rolling pending",
        "hazard moving_after_emergency detected",
    };
    EXPECT_EQ(lanes, expected_lanes);

    // Markers at the dates the program printed.
    std::map<std::string, std::string> marks;
    // The key is the lane name followed by the marker's full class text, for example
    // "overspeed_without_alarm marker first", and the value is the date the marker carries.
    for (const auto& f : found["MARK"]) marks[f[1] + " " + f[2]] = f[3];
    std::istringstream verdicts(out);
    int detected = 0;
    for (std::string line; std::getline(verdicts, line);) {
        if (line.rfind("DETECTED ", 0) != 0) continue;
        // The name begins after the 9 characters of "DETECTED " and ends at the next space.
        const std::string name = line.substr(9, line.find(' ', 9) - 9);
        const auto first = line.find("first_occurrence="), detection = line.find("detection_date=");
        EXPECT_EQ(marks[name + " marker first"],
                  line.substr(first + 17, line.find(' ', first) - first - 17));
        // The detection date is taken up to the end of the line, so it has to be the last field
        // printed; the first occurrence above ends at a space.
        EXPECT_EQ(marks[name + " marker detect"], line.substr(detection + 15));
        ++detected;
    }
    EXPECT_EQ(detected, 6);
    // Six detected hazards with two markers each make 12. Since a lookup adds a missing key to the
    // map, absent markers are caught by the comparisons above and surplus ones by this count.
    EXPECT_EQ(marks.size(), 12u);

    // Hazard names open their sections of the full report.
    ASSERT_EQ(found["LINK"].size(), 9u);
    // Links come in the order of the hazard lanes. The one at index 4 is the fifth hazard, and its
    // section number form_4 shows that sections count from 0.
    EXPECT_EQ(found["LINK"][4][1], "alarm_too_late");
    EXPECT_EQ(found["LINK"][4][2], "tram_report_full.html#form_4");

    // Hover: the speed of the row at 10 (the value held from 10 to 10.01, the speed ramps up),
    // an interval of an alias, a clean hazard.
    std::string speed_at_10;
    std::istringstream trace(slurp(dir_ / "trace.csv"));
    for (std::string line; std::getline(trace, line);) {
        if (line.rfind("10.00,", 0) != 0) continue;
        std::vector<std::string> cells;
        std::istringstream c(line);
        for (std::string x; std::getline(c, x, ',');) cells.push_back(x);
        // The cell goes through a number because the trace pads its decimals, while the page shows
        // the shortest form, 25.
        speed_at_10 = shortest(std::stod(cells[5]));
    }
    ASSERT_EQ(found["TIP"].size(), 3u);
    ASSERT_EQ(speed_at_10, "25");
    // The probe replaces line breaks by "|", so one expected text can cover two lines of the tip.
    // The pointer stands at 10.005, between two rows, where the value of the earlier row still
    // holds.
    EXPECT_TRUE(has(found["TIP"][0][2], "speed = " + speed_at_10 + "|  from 10 to 10.01"))
        << found["TIP"][0][2];
    EXPECT_TRUE(has(found["TIP"][0][2], "date 10.00")) << found["TIP"][0][2];
    EXPECT_TRUE(has(found["TIP"][1][2], "overspeed (alias)|  holds on [32, 32.4]"))
        << found["TIP"][1][2];
    EXPECT_TRUE(has(found["TIP"][2][2], "cabin_overheat (clean)|  does not hold"))
        << found["TIP"][2][2];

    // A picture of the page, kept beside the program in the build tree for a look.
    const std::string shot =
        (fs::path(PELIDOR_PROGRAM).parent_path() / "tram_timeline.png").string();
    // The picture outlives the test folder, so one from an earlier run would satisfy the checks
    // below even if the browser wrote none.
    fs::remove(shot);
    const std::string picture = "cd '" + dir_.string() + "' && timeout 90 " + CHROMIUM +
                                CHROMIUM_FLAGS + " --window-size=1400,900 --user-data-dir='" +
                                (dir_ / "profile2").string() + "' --screenshot='" + shot +
                                "' 'file://" + (dir_ / "tram_report_timeline.html").string() +
                                "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(picture.c_str()), 0);
    ASSERT_TRUE(fs::exists(shot));
    // A floor on the size catches a file that exists but holds hardly any picture data.
    EXPECT_GT(fs::file_size(shot), 10000u);
}

} // namespace
