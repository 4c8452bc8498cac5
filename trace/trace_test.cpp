// Trace readers on their own: CSV dialects and refusals, repeated dates, JSON Lines, gzip,
// value change dumps written by a real HDL simulator and MAT-files written by real Octave,
// each read to the same rows as the CSV of the same trace; and the cell parser against strtod.
#include "trace/cells.hpp"
#include "trace/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;
using namespace pelidor::trace;

namespace {

// The process id in the name keeps test programs running at the same time apart. The folder is
// made on the first call, after removing whatever an earlier process with the same id left there;
// later calls return the same path.
fs::path scratch() {
    static fs::path dir = [] {
        fs::path p = fs::temp_directory_path() / ("pelidor_trace_" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return dir;
}

// Calling scratch() in the constructor completes its static path before this object is complete.
// Statics are destroyed in reverse order, so the path still exists when the destructor removes the
// folder at exit.
struct ScratchCleanup {
    ScratchCleanup() { scratch(); } // the folder outlives this object
    ~ScratchCleanup() { fs::remove_all(scratch()); }
} cleanup;

// Binary mode writes the bytes as given, so the CRLF, NUL and gzip contents reach the reader
// unchanged. A file of the same name is replaced.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

// Writes exactly one gzip member, which lets the gzip test join two such files byte by byte into a
// stream of two members.
void write_gzip(const fs::path& p, const std::string& text) {
    gzFile g = gzopen(p.c_str(), "wb");
    gzwrite(g, text.data(), static_cast<unsigned>(text.size()));
    gzclose(g);
}

// The shell looks the name up along its path and exits with 0 only when it finds it, so nothing of
// the program itself is run.
bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Two propositions (the second an event), one unnamed entry, two signals.
InputNames small_names() {
    InputNames n;
    // Together with the signals this fixes the vector the tests expect: time in slot 0, door in 1,
    // the unnamed entry in 2, button in 3, speed in 4 and temp in 5. No column feeds slot 2, so it
    // keeps the 0 that read_path starts with.
    n.propositions = {"door", "", "button^"};
    n.signals = {"speed", "temp"};
    return n;
}

// What one reading gave, copied out of the reader so that it can be compared after the reader and
// the file are gone. On a refusal, rows, times and lines hold what was accepted before it.
struct Outcome {
    bool ok = false;
    std::string error; // after the file name
    std::string note;
    std::vector<std::vector<double>> rows; // [time, door, -, button, speed, temp]
    std::vector<std::string> times;        // date texts
    std::vector<long> lines;
    int plain_dates = 0; // rows whose date came with its digits
};

// Drives the reader in the order it needs: open, then bind, then next until it returns 0 or less.
// A failure in open or bind skips the rows and leaves its message in the outcome.
Outcome read_path(const fs::path& file, const ReadOptions& options = {},
                  const InputNames& names = small_names(), bool variable_step = true) {
    Outcome r;
    TraceReader reader;
    bool ok =
        reader.open(file.string(), options, r.error) && reader.bind(names, variable_step, r.error);
    if (ok) {
        r.note = reader.note();
        // The same vector goes into each call of next and is not cleared in between, so an input
        // that a row does not mention is not reset here.
        std::vector<double> values(reader.width(), 0.0);
        bool minor = false;
        int got;
        while ((got = reader.next(values.data(), minor, r.error)) > 0) {
            r.rows.push_back(values);
            r.times.emplace_back(reader.time_text());
            r.lines.push_back(reader.line());
            // Digits handed on with a date are the digits of its text.
            if (const pelidor::PlainDecimal* d = reader.time_plain()) {
                pelidor::PlainDecimal text;
                EXPECT_TRUE(pelidor::decimal_read_plain(reader.time_text(), text))
                    << reader.time_text();
                EXPECT_EQ(d->digits, text.digits) << reader.time_text();
                EXPECT_EQ(d->decimals, text.decimals) << reader.time_text();
                EXPECT_EQ(d->negative, text.negative) << reader.time_text();
                ++r.plain_dates;
            }
        }
        // next returns 0 at the end of the trace and a negative number on a refusal, so only a
        // trace read to its end counts as ok.
        ok = got == 0;
    }
    r.ok = ok;
    const std::string prefix = file.string();
    // The messages begin with the path of the file, which changes with the process id. Cutting it
    // off lets the tests state the rest literally; a text that does not begin with the path stays
    // whole.
    if (r.error.compare(0, prefix.size(), prefix) == 0) r.error = r.error.substr(prefix.size());
    if (r.note.compare(0, prefix.size(), prefix) == 0) r.note = r.note.substr(prefix.size());
    return r;
}

// Calls with the same file name overwrite each other's file. That is fine because the outcome
// holds copies and the reader is gone before this returns.
Outcome read_text(const std::string& text, const ReadOptions& options = {},
                  const std::string& file_name = "t.csv", bool variable_step = true) {
    const fs::path file = scratch() / file_name;
    write_file(file, text);
    return read_path(file, options, small_names(), variable_step);
}

using Rows = std::vector<std::vector<double>>;

} // namespace

TEST(Csv, DialectsReadToTheSameRows) {
    // One table serves every case, since each writes the same two steps in another way. The third
    // number is the slot of the unnamed entry, and all the values are exact in binary, so they can
    // be compared with plain equality.
    const Rows expected = {{0, 1, 0, 0, 1.5, 20}, {0.5, 0, 0, 1, 2, 21}};
    ReadOptions semicolon_given;
    semicolon_given.separator = ';';
    ReadOptions time_s;
    time_s.time_column = "time_s";
    struct Case {
        const char* name;
        std::string text;
        ReadOptions options;
        const char* note; // after the file name; empty: none
    };
    // The data frame case begins its header with an empty name and expects neither a refusal nor a
    // note. That holds for the first column only: the refusal test below expects an error for an
    // empty name in column 3.
    const Case cases[] = {
        {"plain", "time,door,button,speed,temp\n0,1,0,1.5,20\n0.5,0,1,2,21\n", {}, ""},
        {"time not first, any case",
         "door,button,TIME,speed,temp\n1,0,0,1.5,20\n0,1,0.5,2,21\n",
         {},
         ""},
        {"t", "t,door,button,speed,temp\n0,1,0,1.5,20\n0.5,0,1,2,21\n", {}, ""},
        {"timestamp", "door,Timestamp,button,speed,temp\n1,0,0,1.5,20\n0,0.5,1,2,21\n", {}, ""},
        {"ts", "ts,door,button,speed,temp\n0,1,0,1.5,20\n0.5,0,1,2,21\n", {}, ""},
        {"--time-column", "time_s,door,button,speed,temp\n0,1,0,1.5,20\n0.5,0,1,2,21\n", time_s,
         ""},
        {"semicolon", "time;door;button;speed;temp\n0;1;0;1.5;20\n0.5;0;1;2;21\n", {}, ""},
        {"semicolon given", "time;door;button;speed;temp\n0;1;0;1.5;20\n0.5;0;1;2;21\n",
         semicolon_given, ""},
        {"tab", "time\tdoor\tbutton\tspeed\ttemp\n0\t1\t0\t1.5\t20\n0.5\t0\t1\t2\t21\n", {}, ""},
        {"quoted header and cells",
         "\"time\",\"door\",\"button\",\"speed\",\"temp\"\n\"0\",1,\"0\",\"1.5\",20\n"
         "0.5,\"0\",1,2,\"21\"\n",
         {},
         ""},
        {"separator, doubled quote and line end inside quotes (undeclared column)",
         "time,door,\"note, \"\"a\"\"\",button,speed,temp\n0,1,\"x,\ny\",0,1.5,20\n"
         "0.5,0,\"\"\"q\"\"\",1,2,21\n",
         {},
         ": ignoring 1 column that names no declared proposition or signal: note, \"a\""},
        {"pandas index column",
         ",time,door,button,speed,temp\n0,0,1,0,1.5,20\n1,0.5,0,1,2,21\n",
         {},
         ""},
        {"byte order mark, CRLF, blank lines, blanks around cells",
         "\xEF\xBB\xBFtime, door ,button,speed,temp\r\n\r\n 0 ,1,0,1.5,20\r\n0.5,0,1,2,21\r\n",
         {},
         ""},
        {"undeclared columns ignored with one note",
         "time,throttle,door,button,rpm,speed,temp\n0,x,1,0,?,1.5,20\n0.5,y,0,1,,2,21\n",
         {},
         ": ignoring 2 columns that name no declared proposition or signal: throttle, rpm"},
        {"truth words, event with its caret",
         "time,door,button^,speed,temp\n0,TRUE,false,1.5,20\n0.5,False,true,2,21\n",
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = read_text(c.text, c.options);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.rows, expected);
        EXPECT_EQ(r.note, c.note);
        // The date text is checked apart from its value, because it must arrive without the blanks
        // and quotes that some cases put around it.
        EXPECT_EQ(r.times, (std::vector<std::string>{"0", "0.5"}));
    }
}

// Every row is read in one pass when it can be and by the general reader otherwise: both must
// give the same values (to the bit), the same date text and the same refusal. A quoted cell in
// an ignored last column sends a row to the general reader without changing what it holds.
TEST(Csv, UsualRowsReadAsTheGeneralReaderReadsThem) {
    // Each string fills the time and the four inputs of the row under test. Good and refused rows
    // stand side by side, since the test compares two readings instead of stating a result. The
    // table covers blanks, signs, bare points, integers just past 2^53, subnormals, overflow to
    // infinity, hexadecimal, truth words in mixed case and wrong cell counts.
    const char* const rows[] = {
        "0,1,0,1.5,20",
        " 0 ,1, 0,1.5 ,20",
        "\t0,\t1\t,0,1.5\t,20",
        "1e3,1,0,1e-3,2E5",
        "-0,0,0,-0,+0",
        "+5,+1,-0,+.5,5.",
        ".5,1.,0,.0,-.5",
        "0.12345678901234567890,1,0,0.1234567890123456789,12345678901234567890",
        "1700000000.123456789,0,1,9007199254740993,9007199254740992",
        "17000000001.234567891,0,1,00000000000000000001,1e308",
        "9007199254740993,1,0,0.30000000000000004,123456789012345678",
        "1e-320,1,0,4.9e-324,1e-400",
        "0,1,0,1e999,0",
        "0,1,0,-1e999,0",
        "0x1p3,1,0,0x10,0",
        "0,TRUE,fAlSe,1,2",
        "0,True,False,1,2",
        "0,true,false,1,2",
        "0,True ,False,1,2",
        "0,t,f,1,2",
        "0,tru,0,1,2",
        "0,truex,0,1,2",
        "0,falsee,0,1,2",
        "0,Tr ue,0,1,2",
        "0,2,0,1,2",
        "0,0.5,1,1,2",
        "0,01,1,1,2",
        "0,1.0,0,1,2",
        "0,-1,0,0,0",
        "0,nan,0,0,0",
        "0,0,0,nan,0",
        "0,0,0,inf,0",
        "inf,0,0,0,0",
        "nan,0,0,0,0",
        "0,1,0,1.5x,0",
        "0,1,0,1..5,0",
        "0,1,0,.,0",
        "0,1,0,-,0",
        "0,1,0,+-1,0",
        "0,1,0,1 2,0",
        "0,1,0,true,0",
        "0,,0,1,2",
        ",1,0,1,2",
        "0,1,0,1,",
        "0,1,0,1",
        "0,1,0,1,2,3",
        "0",
        "1.5.,1,0,1,2",
        "12345678901234567890,1,0,1,2",
        "-9223372036854775808,1,0,1,2",
    };
    struct Dialect {
        char sep;
        const char* line_end;
    };
    const Dialect dialects[] = {{',', "\n"}, {';', "\n"}, {'\t', "\n"}, {',', "\r\n"}};
    int plain = 0, read_whole = 0;
    for (const Dialect& d : dialects) {
        for (const char* row : rows) {
            // The table is written with commas and translated here, so a row in it cannot hold a
            // comma as part of a cell.
            std::string cells = row;
            for (char& c : cells)
                if (c == ',') c = d.sep;
            SCOPED_TRACE("\"" + cells + "\" separated by " + std::string(1, d.sep));
            std::string header = "time,door,button,speed,temp,note";
            for (char& c : header)
                if (c == ',') c = d.sep;
            // A row dated -5 precedes the one under test and a row dated 9 follows it. A row dated
            // 1e3 is read itself, but the trace is then refused at the 9, because dates must
            // increase; the rows gathered before that refusal are still compared.
            const std::string head = header + d.line_end + "-5" + d.sep + "0" + d.sep + "0" +
                                     d.sep + "0" + d.sep + "0" + d.sep + "x" + d.line_end;
            const std::string tail = std::string(1, d.sep) + "x" + d.line_end + "9" + d.sep + "0" +
                                     d.sep + "0" + d.sep + "0" + d.sep + "0" + d.sep + "x" +
                                     d.line_end;
            // Differs from tail only in the quotes around the first x. That cell closes the row
            // under test and belongs to the note column, which feeds no input.
            const std::string quoted_tail = std::string(1, d.sep) + "\"x\"" + d.line_end + "9" +
                                            d.sep + "0" + d.sep + "0" + d.sep + "0" + d.sep + "0" +
                                            d.sep + "x" + d.line_end;
            Outcome usual = read_text(head + cells + tail);
            Outcome general = read_text(head + cells + quoted_tail);
            EXPECT_EQ(usual.ok, general.ok);
            EXPECT_EQ(usual.error, general.error);
            EXPECT_EQ(usual.times, general.times);
            EXPECT_EQ(usual.lines, general.lines);
            // Must stop the test when it fails, because the loop below indexes both lists with the
            // same number.
            ASSERT_EQ(usual.rows.size(), general.rows.size());
            // Compares bytes instead of values, so -0 and 0 count as different, which plain
            // equality would let pass.
            for (std::size_t i = 0; i < usual.rows.size(); ++i)
                EXPECT_EQ(0, std::memcmp(usual.rows[i].data(), general.rows[i].data(),
                                         usual.rows[i].size() * sizeof(double)))
                    << "row " << i;
            plain += usual.plain_dates;
            read_whole += usual.ok ? 1 : 0;
        }
    }
    // The one-pass reading was taken: the first and last rows at least of every trace read.
    EXPECT_GE(plain, 2 * read_whole);
    // Two refusals with the same message also agree, so this makes sure that enough of the traces
    // were really read to their end.
    EXPECT_GT(read_whole, 50);
    // Rows across the ends of the read buffer (CRLF split between two reads included) read as
    // the general reader reads them.
    std::string usual = "time,door,button,speed,temp,note\r\n", general = usual;
    // The dates increase because the whole part grows by one and the fraction stays below 0.7: 6.6
    // is followed by 7.0 and 8.1. The last cell gets 0 to 4 extra letters, so the line ends drift
    // against the ends of the reads instead of meeting them at a fixed offset.
    for (int i = 0; i < 30000; ++i) {
        const std::string cells = std::to_string(i) + "." + std::to_string(i % 7) + "," +
                                  (i % 3 ? "True" : "0") + ",false," + std::to_string(i * 37) +
                                  "e-3," + std::to_string(-i) + ",";
        usual += cells + "n" + std::string(static_cast<std::size_t>(i % 5), 'x') + "\r\n";
        general += cells + "\"n" + std::string(static_cast<std::size_t>(i % 5), 'x') + "\"\r\n";
    }
    Outcome long_usual = read_text(usual), long_general = read_text(general);
    ASSERT_TRUE(long_usual.ok) << long_usual.error;
    ASSERT_TRUE(long_general.ok) << long_general.error;
    EXPECT_EQ(long_usual.rows, long_general.rows);
    EXPECT_EQ(long_usual.times, long_general.times);
    EXPECT_EQ(long_usual.lines, long_general.lines);
    // At about 40 bytes a row, 30000 rows take some 18 reads of 64 KiB, and the end of a read
    // splits at most one row. The 99 rows allowed to go the other way are therefore plenty.
    EXPECT_GT(long_usual.plain_dates, 29900); // rows split by the end of a read: general
    // Each row of this text has a quoted cell, and none of them came with its digits. The
    // comparisons above are thus between two different ways of reading, not one way with itself.
    EXPECT_EQ(long_general.plain_dates, 0);

    // A few of the values as they must read, whichever reader read them.
    Outcome r = read_text("time,door,button,speed,temp\n-0,True,false,+.5,1e-3\r\n"
                          "1700000000.123456789,1,0,9007199254740993,-0\n");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.rows.size(), 2u);
    // The sign needs a check of its own, since -0 equals 0 in the comparison of the whole row.
    EXPECT_TRUE(std::signbit(r.rows[0][0]));
    EXPECT_EQ(r.rows[0], (std::vector<double>{0, 1, 0, 0, 0.5, 0.001}));
    // 9007199254740993 is 2^53 + 1, which no double can hold. It lies halfway between two doubles
    // and goes to the even one, 9007199254740992.
    EXPECT_EQ(r.rows[1],
              (std::vector<double>{1700000000.123456789, 1, 0, 0, 9007199254740992.0, 0}));
    EXPECT_TRUE(std::signbit(r.rows[1][5]));
    EXPECT_EQ(r.times, (std::vector<std::string>{"-0", "1700000000.123456789"}));
    // The first row ends in CRLF and the second in a bare LF, and both dates must still come with
    // their digits: the line end may change from row to row.
    EXPECT_EQ(r.plain_dates, 2);
}

TEST(Csv, RefusalsNameTheLine) {
    ReadOptions strict;
    strict.strict_columns = true;
    ReadOptions missing_time;
    // The case that uses this has a column named time all the same. A name given by option must be
    // found, and the usual names do not stand in for it.
    missing_time.time_column = "clock";
    struct Case {
        std::string text;
        ReadOptions options;
        bool variable_step;
        const char* error; // after the file name
    };
    // The text with the NUL byte gives its length, because a string built from the literal alone
    // would end at that byte: 28 characters of header line and 11 of the row make 39. The NUL is
    // the eighth character of its row, as the message says.
    const Case cases[] = {
        {"", {}, true, ": the trace is empty (no header line)"},
        {"time,door,button,speed,temp\n", {}, true, ":1: the trace holds no step after its header"},
        {" \n", {}, true, ":1: the header line is empty (expected time,<input>,...)"},
        {"date,door,button,speed,temp\n0,0,0,0,0\n",
         {},
         true,
         ":1: no time column (one named time, t, timestamp or ts, or give its name with "
         "--time-column)"},
        {"time,door,button,speed,temp\n", missing_time, true,
         ":1: no column named \"clock\" (--time-column)"},
        {"t,time,door,button,speed,temp\n",
         {},
         true,
         ":1: columns \"t\" and \"time\" could both be the time: pick one with --time-column"},
        {"time,door,,speed,temp\n", {}, true, ":1: column 3 has no name"},
        {"time,door,door,speed,temp\n", {}, true, ":1: column \"door\" appears twice"},
        {"time,door,button,button^,speed,temp\n",
         {},
         true,
         ":1: column \"button^\" feeds an input that another column already feeds"},
        {"time,door,button,speed,temp,wheel\n", strict, true,
         ":1: column \"wheel\" names no declared proposition or signal"},
        {"time,door^,button,speed,temp\n", strict, true,
         ":1: column \"door^\" names no declared proposition or signal"},
        {"time,door,button,speed\n", {}, true, ":1: declared signal \"temp\" has no column"},
        {"time,button,speed,temp\n", {}, true, ":1: declared proposition \"door\" has no column"},
        {"time,door,button,speed,temp\n0,0,0,0,0\n1,0,0,0\n",
         {},
         true,
         ":3: 4 cells, the header names 5 columns"},
        {"time,door,button,speed,temp\n0,0,0,fast,0\n",
         {},
         true,
         ":2: column \"speed\": \"fast\" is not a number"},
        {"time,door,button,speed,temp\n0,0,0,true,0\n",
         {},
         true,
         ":2: column \"speed\": \"true\" is not a number"},
        {"time,door,button,speed,temp\n0,maybe,0,0,0\n",
         {},
         true,
         ":2: column \"door\": \"maybe\" is neither a number nor true/false"},
        {"time,door,button,speed,temp\n0,nan,0,0,0\n",
         {},
         true,
         ":2: column \"door\": \"nan\" is not a truth value"},
        {"time,door,button,speed,temp\n0,0,0,NaN,0\n",
         {},
         true,
         ":2: column \"speed\": \"NaN\" is not a finite number"},
        {"time,door,button,speed,temp\n0,0,0,0,-inf\n",
         {},
         true,
         ":2: column \"temp\": \"-inf\" is not a finite number"},
        {"time,door,button,speed,temp\n0,0,0,1e999,0\n",
         {},
         true,
         ":2: column \"speed\": \"1e999\" is not a finite number"},
        {"time,door,button,speed,temp\n0,0,,0,0\n", {}, true, ":2: column \"button\": empty cell"},
        {"time,door,button,speed,temp\n0,0,0,1.5x,0\n",
         {},
         true,
         ":2: column \"speed\": \"1.5x\" is not a number"},
        {std::string("time,door,button,speed,temp\n0,0,0,1\0,0\n", 39),
         {},
         true,
         ":2: a NUL byte at character 8 (the row is refused, not read past it)"},
        {"time,door,button,speed,temp\n0,0,0,\"1,0\n", {}, true, ":2: a quoted cell is not closed"},
        {"time,door,button,speed,temp\ninf,0,0,0,0\n",
         {},
         true,
         ":2: time \"inf\" is not a finite number"},
        {"time,door,button,speed,temp\n0,0,0,0,0\n1,0,0,0,0\n1,0,0,0,0\n",
         {},
         true,
         ":4: time 1 repeats the date of line 3 (--same-date last keeps the last row of equal "
         "dates)"},
        {"time,door,button,speed,temp\n0,0,0,0,0\n2,0,0,0,0\n\n1,0,0,0,0\n",
         {},
         true,
         ":5: time 1 does not increase: the previous major step was at 2 (line 3)"},
        {"time,door,button,speed,temp,minor\n0,0,0,0,0,0\n0,0,0,0,0,1\n",
         {},
         true,
         ":3: time 0 repeats the date of line 2 (--same-date last keeps the last row of equal "
         "dates)"},
        {"time,door,button,speed,temp,minor\n0,0,0,0,0,2\n",
         {},
         true,
         ":2: column \"minor\": \"2\" is neither 0 nor 1"},
        {"time,door,button,speed,temp,minor\n0,0,0,0,0,1\n",
         {},
         false,
         ":2: a minor time step needs a variable-step solver (--solver variable)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Outcome r = read_text(c.text, c.options, "t.csv", c.variable_step);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(Csv, TimeChecksFollowTheSolver) {
    // A minor step between two major steps may lie anywhere after the last major one; a fixed
    // step solver does not look at the dates at all.
    Outcome v = read_text("time,door,button,speed,temp,minor\n"
                          "0,0,0,0,0,0\n0.4,0,0,0,0,1\n0.2,0,0,0,0,1\n0.4,0,0,0,0,0\n");
    // All the minor rows and the last major one lie after the major step at 0. The dates may
    // therefore go 0.4, 0.2 and 0.4 again, and a major step may take a date that a minor one
    // already had.
    EXPECT_TRUE(v.ok) << v.error;
    Outcome f = read_text("time,door,button,speed,temp\n0,0,0,0,0\n0,0,0,0,0\n-1,0,0,0,0\n", {},
                          "t.csv", false);
    EXPECT_TRUE(f.ok) << f.error;
    // The dates here are 0, 0 and -1. All three rows must arrive, so equal dates are neither
    // refused nor merged under a fixed step.
    EXPECT_EQ(f.rows.size(), 3u);
}

// A declared name comes before the special meaning of a column. Here minor feeds a proposition and
// t a signal, which leaves time as the only candidate for the date. Without that rule, t and time
// together would be refused as in the test above, and a minor value of 1 would mark a minor step.
TEST(Csv, AnInputDeclaredAsMinorOrTimeIsAnInput) {
    InputNames n;
    n.propositions = {"minor"};
    n.signals = {"t"};
    const fs::path file = scratch() / "minor.csv";
    write_file(file, "time,minor,t\n0,1,5\n");
    Outcome r = read_path(file, {}, n);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows, (Rows{{0, 1, 5}}));
}

TEST(SameDate, LastKeepsTheLastRowAndEventsSeenInTheRun) {
    ReadOptions last;
    last.same_date = SameDate::last;
    // door is a plain proposition, button^ an event: true in any row of a run stays true.
    Outcome r = read_text("time,door,button,speed,temp\n"
                          "0,0,0,1,10\n"
                          "1,1,1,2,11\n"
                          "1,0,0,3,12\n"
                          "1,0,0,4,13\n"
                          "2,1,0,5,14\n"
                          "3,0,1,6,15\n"
                          "3,0,0,7,16\n",
                          last);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(
        r.rows,
        (Rows{{0, 0, 0, 0, 1, 10}, {1, 0, 0, 1, 4, 13}, {2, 1, 0, 0, 5, 14}, {3, 0, 0, 1, 7, 16}}));
    EXPECT_EQ(r.lines, (std::vector<long>{2, 5, 6, 8}));
    EXPECT_EQ(r.times, (std::vector<std::string>{"0", "1", "2", "3"}));
    // A date going back is refused all the same, naming both lines.
    Outcome back = read_text("time,door,button,speed,temp\n0,0,0,0,0\n1,0,0,0,0\n1,0,0,0,0\n"
                             "0.5,0,0,0,0\n",
                             last);
    EXPECT_EQ(back.error,
              ":5: time 0.5 does not increase: the previous major step was at 1 (line 4)");
}

TEST(ExactDates, DatesApartBeyondADoubleAreToldApartAsWritten) {
    // Nanosecond time stamps near 1.7e9 s round to one double: read as written they are still
    // three dates in order, and a repeat or a step back is found by the written values.
    ReadOptions exact;
    exact.exact_dates = true;
    ReadOptions exact_last = exact;
    exact_last.same_date = SameDate::last;
    const std::string head = "time,door,button,speed,temp\n";
    struct Case {
        std::string rows;
        ReadOptions options;
        std::vector<long> lines; // of the rows read, when the trace is accepted
        std::string error;
    };
    // Doubles near 1.7e9 lie 2^-22 apart, about 2.4e-7 s, so steps of a nanosecond vanish in them.
    // The exponent forms shift the point: 17000000000000000015e-10 is 1700000000.0000000015, half
    // a nanosecond after the row before it, and 1.7000000000000000002e9 is 1700000000.0000000002,
    // which is later than the date that follows it.
    const Case cases[] = {
        {"1700000000.000000001,0,0,0,0\n1700000000.000000002,0,0,0,0\n"
         "1700000000.000000003,0,0,0,0\n",
         exact,
         {2, 3, 4},
         ""},
        // The same written apart: quoted cells go the general way, exponents are decimals too.
        {"\"1700000000.000000001\",0,0,0,0\n17000000000000000015e-10,0,0,0,0\n", exact, {2, 3}, ""},
        // Equal values written differently are one date.
        {"1700000000.000000001,0,0,0,0\n1700000000.0000000010,0,0,0,0\n",
         exact,
         {},
         ":3: time 1700000000.0000000010 repeats the date of line 2 (--same-date last keeps the "
         "last row of "
         "equal dates)"},
        {"1700000000.000000001,0,0,0,0\n1700000000.0000000010,0,0,0,0\n"
         "1700000000.000000002,0,0,0,0\n",
         exact_last,
         {3, 4},
         ""},
        {"1700000000.000000002,0,0,0,0\n1700000000.000000001,0,0,0,0\n",
         exact,
         {},
         ":3: time 1700000000.000000001 does not increase: the previous major step was at "
         "1700000000.000000002 (line 2)"},
        {"1.7000000000000000002e9,0,0,0,0\n1700000000.0000000001,0,0,0,0\n",
         exact,
         {},
         ":3: time 1700000000.0000000001 does not increase: the previous major step was at "
         "1.7000000000000000002e9 (line 2)"},
        // Read as binary doubles they are one date.
        {"1700000000.000000001,0,0,0,0\n1700000000.000000002,0,0,0,0\n",
         {},
         {},
         ":3: time 1.7e+09 repeats the date of line 2 (--same-date last keeps the last row of "
         "equal dates)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        const Outcome r = read_text(head + c.rows, c.options);
        EXPECT_EQ(r.error, c.error);
        // A refused trace still delivers the rows before its refusal, while its case leaves the
        // list of lines empty, so lines are compared only for accepted traces.
        if (c.error.empty()) {
            EXPECT_EQ(r.lines, c.lines);
        }
    }
}

TEST(Gzip, AnyInputWithTheMagicIsDecompressed) {
    // 20000 rows of about 17 bytes make some 330 KB, several times the 64 KiB buffer, so the
    // decoder has to deliver its output in many pieces and lines run across them.
    std::string text = "time;door;button;speed;temp\n";
    for (int i = 0; i < 20000; ++i)
        text += std::to_string(i) + ";1;0;0.25;" + std::to_string(i % 7) + "\n";
    // The second name does not hint at gzip, so reading it correctly has to rest on the first
    // bytes of the content.
    const fs::path gz = scratch() / "trace.csv.gz", renamed = scratch() / "trace.data";
    write_gzip(gz, text);
    write_gzip(renamed, text);
    Outcome plain = read_text(text);
    ASSERT_TRUE(plain.ok) << plain.error;
    for (const fs::path& p : {gz, renamed}) {
        Outcome r = read_path(p);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.rows, plain.rows);
    }
    // Two members one after the other read as one stream; a cut stream is refused.
    const fs::path two = scratch() / "two.gz";
    // Byte 1000 falls inside a line: the header takes 28 bytes, the ten rows dated 0 to 9 take 13
    // each and the next sixty take 14, which makes 998. The first member thus ends right after the
    // date 70, and the rest of that row comes from the second member.
    write_gzip(two, text.substr(0, 1000));
    std::string first;
    {
        std::ifstream f(two, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        first = s.str();
    }
    write_gzip(scratch() / "tail.gz", text.substr(1000));
    {
        std::ifstream f(scratch() / "tail.gz", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        write_file(two, first + s.str());
        // The first member stays whole and the second loses the latter half of its bytes, trailer
        // included. The decoder has therefore already passed from one member to the next when its
        // input runs out.
        write_file(scratch() / "cut.gz", first + s.str().substr(0, s.str().size() / 2));
    }
    Outcome joined = read_path(two);
    ASSERT_TRUE(joined.ok) << joined.error;
    EXPECT_EQ(joined.rows, plain.rows);
    Outcome cut = read_path(scratch() / "cut.gz");
    EXPECT_FALSE(cut.ok);
    // The end must be reported as a failure. Taken for a normal end, the cut would pass for a
    // shorter trace.
    EXPECT_EQ(cut.error, ": read error: the gzip data ends early");
}

TEST(Open, DirectoriesDevicesAndClosedStandardStreams) {
    std::string error;
    // Each path gets a reader of its own, so no state of a refused open can reach the next check.
    TraceReader dir;
    EXPECT_FALSE(dir.open(scratch().string(), error));
    EXPECT_EQ(error, scratch().string() + ": is a directory, not a trace file");
    TraceReader device;
    EXPECT_FALSE(device.open("/dev/zero", error));
    EXPECT_EQ(error, "/dev/zero: is a device, not a trace file (\"-\" reads standard input)");
    TraceReader missing;
    EXPECT_FALSE(missing.open((scratch() / "none.csv").string(), error));
    EXPECT_EQ(error, (scratch() / "none.csv").string() +
                         ": cannot open the trace: No such file or directory");

    // With standard output closed the trace must not take its descriptor: whatever later
    // reopens standard output would otherwise write into the trace or read the results.
    const fs::path file = scratch() / "closed.csv";
    write_file(file, "time,door,button,speed,temp\n0,1,0,2,3\n");
    // Until dup2 puts the saved descriptor back there is no standard output. The results are
    // therefore only stored in between and checked afterwards: a failing check would have nowhere
    // to print, and an ASSERT would leave the test with the stream still closed.
    const int saved = ::dup(1);
    ::close(1);
    TraceReader reader;
    // A new file gets the lowest free descriptor, which is 1 here while standard input is open.
    // The stream has to move it to 3 or above.
    const bool opened = reader.open(file.string(), error);
    // F_GETFD fails on a descriptor that is not open, so a negative result means that the trace no
    // longer holds number 1.
    const bool fd1_free = ::fcntl(1, F_GETFD) < 0;
    ::dup2(saved, 1);
    ::close(saved);
    ASSERT_TRUE(opened) << error;
    EXPECT_TRUE(fd1_free);
    ASSERT_TRUE(reader.bind(small_names(), true, error)) << error;
    std::vector<double> v(reader.width());
    bool minor = false;
    // Reading a row shows that the trace still works through its moved descriptor after standard
    // output is back in place.
    EXPECT_EQ(reader.next(v.data(), minor, error), 1);
    EXPECT_EQ(v, (std::vector<double>{0, 1, 0, 0, 2, 3}));
}

TEST(Csv, WideHeaderOfUndeclaredColumns) {
    // Real logs carry hundreds of channels; the header check stays linear in their number.
    std::string header = "time,door,button,speed,temp", row = "0,1,0,2,3";
    // No time limit is checked. Looking for repeated names by comparing each pair of 80000 would
    // take about 3.2 billion comparisons, which would show as a test that runs very long.
    for (int i = 0; i < 80000; ++i) {
        header += ",c" + std::to_string(i);
        row += ",9";
    }
    Outcome r = read_text(header + "\n" + row + "\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows, (Rows{{0, 1, 0, 0, 2, 3}}));
    // The first 70 characters are the fixed part of the note, up to the colon and blank before the
    // names. Which of the names follow, and how many, is left open.
    EXPECT_EQ(r.note.substr(0, 70),
              ": ignoring 80000 columns that name no declared proposition or signal: ");
}

TEST(JsonLines, ObjectsPerLine) {
    // Keys in any order, a key left out keeps its value, unknown keys hold anything.
    Outcome r =
        read_text("{\"time\": 0, \"door\": true, \"button\": 0, \"speed\": 1.5, \"temp\": 20,"
                  " \"meta\": {\"a\": [1, \"}\"]}, \"tag\": \"x\\\"y\"}\n"
                  "\n"
                  "{\"temp\": 21, \"t\\u0069me\": 0.5, \"button\": 1, \"door\": false}\n"
                  "{\"time\":1e0,\"speed\":-2.5E-1,\"extra\":null}\n",
                  {}, "t.jsonl");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows,
              (Rows{{0, 1, 0, 0, 1.5, 20}, {0.5, 0, 0, 1, 1.5, 21}, {1, 0, 0, 1, -0.25, 21}}));
    // The dates keep their written form, so 1e0 is not turned into 1.
    EXPECT_EQ(r.times, (std::vector<std::string>{"0", "0.5", "1e0"}));
    EXPECT_EQ(r.lines, (std::vector<long>{1, 3, 4}));
    EXPECT_EQ(r.note, ": ignoring 2 keys that name no declared proposition or signal: meta, tag");

    ReadOptions strict;
    strict.strict_columns = true;
    // A good first object comes before most of the cases below, because it has to carry all the
    // declared inputs; later objects may leave them out.
    const std::string first = "{\"time\":0,\"door\":1,\"button\":0,\"speed\":0,\"temp\":0}\n";
    struct Case {
        std::string text;
        ReadOptions options;
        const char* error;
    };
    // Columns in the messages count from 1: in the line without a comma, character 30 is the quote
    // that opens temp. A number in quotes is refused here, although a quoted CSV cell is read as a
    // number. An unknown key in a later object is refused only with strict columns.
    const Case cases[] = {
        {"", {}, ": the trace is empty (no object)"},
        {"{\"time\":0,\"door\":1,\"speed\":0,\"temp\":0}\n",
         {},
         ":1: the first object: declared proposition \"button^\" has no key"},
        {first + "{\"time\":1,\"door\":1,\"speed\":0 \"temp\":0}\n",
         {},
         ":2: expected \",\" or \"}\" (column 30)"},
        {first + "[1,2]\n", {}, ":2: expected an object \"{...}\" on the line (column 1)"},
        {first + "{\"time\":1,\"speed\":null}\n",
         {},
         ":2: key \"speed\": \"null\" is not a number"},
        {first + "{\"time\":1,\"speed\":\"3\"}\n",
         {},
         ":2: key \"speed\": \"\"3\"\" is not a number"},
        {first + "{\"time\":1,\"speed\":NaN}\n",
         {},
         ":2: key \"speed\": \"NaN\" is not a finite number"},
        {first + "{\"time\":1,\"door\":Infinity}\n",
         {},
         ":2: key \"door\": \"Infinity\" is not a truth value"},
        {first + "{\"door\":0}\n", {}, ":2: the object has no time key \"time\""},
        {first + "{\"time\":1,\"gear\":3}\n", strict,
         ":2: key \"gear\" names no declared proposition or signal"},
        {first + "{\"time\":0,\"door\":1}\n",
         {},
         ":2: time 0 repeats the date of line 1 (--same-date last keeps the last row of equal "
         "dates)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Outcome bad = read_text(c.text, c.options, "t.jsonl");
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.error, c.error);
    }
}

TEST(Vcd, DeclarationsAndChanges) {
    // Scopes, a vector and a real; the same net under two scopes; a 1-bit wire that stays x
    // where no declaration reads it; exact dates from a 10 us timescale.
    const std::string header = "$date today $end\n$timescale 10 us $end\n"
                               "$scope module tb $end\n"
                               "$var wire 1 ! door $end\n$var reg 1 \" button $end\n"
                               "$var real 64 # speed $end\n$var reg 4 $ temp [3:0] $end\n"
                               "$var wire 1 % spare $end\n"
                               "$scope module dut $end\n$var wire 1 ! door $end\n$upscope $end\n"
                               "$upscope $end\n$enddefinitions $end\n";
    Outcome r = read_text(header + "#0\n$dumpvars\n1!\n0\"\nr1.5 #\nb1010 $\nx%\n$end\n"
                                   "#5\n1\"\n#123\nr-0.25 #\nb11 $\n0\"\n",
                          {}, "t.vcd");
    ASSERT_TRUE(r.ok) << r.error;
    // A stamp counts units of 10 us, so #5 is 0.00005 s and #123 is 0.00123 s. The vector b1010
    // reads as 10, and the shorter b11 is filled with zeros on the left and reads as 3. Values
    // that do not change at a stamp carry over, like door at both later ones.
    EXPECT_EQ(
        r.rows,
        (Rows{{0, 1, 0, 0, 1.5, 10}, {5e-5, 1, 0, 1, 1.5, 10}, {0.00123, 1, 0, 0, -0.25, 3}}));
    // The dates must be written out as plain decimals; printing the double 5e-5 with %g would give
    // an exponent form instead.
    EXPECT_EQ(r.times, (std::vector<std::string>{"0", "0.00005", "0.00123"}));
    // Both doors share the code !, and the one directly in tb feeds the input while the deeper one
    // is listed as ignored. The x of spare is no reason to refuse the trace, since spare feeds
    // nothing.
    EXPECT_EQ(r.note, ": ignoring 2 variables that name no declared proposition or signal: "
                      "tb.spare, tb.dut.door");

    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"$timescale 1 min $end\n", ":1: timescale \"1min\" is not 1, 10 or 100 followed by s, "
                                    "ms, us, ns, ps or fs"},
        {header, ":13: the trace holds no step after its header"},
        {header + "#0\n1!\n0\"\nr1 #\nb1 $\n#1\nbx1 $\n#2\n", ":19: variable \"tb.temp\" has no "
                                                              "value at time 0.00001 (unknown, "
                                                              "x or z)"},
        {header + "#0\n1!\n0\"\nr1 #\n", ":14: variable \"tb.temp\" has no value at time 0 "
                                         "(unknown, x or z)"},
        {header + "#0\n1!\n0\"\nrinf #\nb1 $\n", ":14: variable \"tb.speed\" has no value at time "
                                                 "0 (not finite)"},
        {header + "#0\n1&\n", ":15: identifier code \"&\" is not declared"},
        {header + "#zero\n", ":14: \"#zero\" is not a time stamp"},
        {"$scope module tb $end\n$var wire 1 ! a.door $end\n$var wire 1 \" b.door $end\n"
         "$upscope $end\n$enddefinitions $end\n",
         ": declared input \"door\" matches several variables: tb.a.door, tb.b.door (name one with "
         "its scope)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Outcome bad = read_text(c.text, {}, "t.vcd");
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.error, c.error);
    }
}

namespace {

// One trace in every format, each written by the tool that writes it in the field: 40 steps
// every 0.1 s; door and speed change now and then, button^ is an event.
struct Step {
    int door, button;
    double speed, temp;
};
std::vector<Step> sample_steps() {
    // The speeds are multiples of 0.25 and the temperatures of 0.5, so they are exact in binary,
    // print fully with %g and lose nothing in single precision. Step 10, for example, has door 1,
    // button 0, speed 2.5 and temp 21.
    std::vector<Step> s;
    for (int i = 0; i < 40; ++i)
        s.push_back({(i / 7) % 2, i % 5 == 3 ? 1 : 0, 0.25 * (i % 13), 20 + 0.5 * (i % 4)});
    return s;
}
// %g drops trailing zeros, so step 5 gives 0.5 and step 10 gives 1. These texts are what the
// readers of the other formats must arrive at as well, because the test compares date texts too.
std::string date_text(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", i / 10.0);
    return b;
}

// This text is the reference: the Formats test compares each other format with the rows and date
// texts read from it.
std::string sample_csv() {
    std::string t = "time,door,button,speed,temp\n";
    const auto steps = sample_steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        char b[128];
        std::snprintf(b, sizeof b, "%s,%d,%d,%g,%g\n", date_text(int(i)).c_str(), steps[i].door,
                      steps[i].button, steps[i].speed, steps[i].temp);
        t += b;
    }
    return t;
}

std::string sample_jsonl() {
    // Only what changed after the first line.
    std::string t;
    const auto steps = sample_steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        char b[160];
        // door and button are written together as soon as one of them changed, and left out
        // otherwise. Step 1 equals step 0 in both, so its line has only time, speed and temp, and
        // the reader has to carry the other two; at step 3 button turns to 1 and both appear
        // again. The time key comes third in these lines and first in the others.
        if (i == 0 || steps[i - 1].door != s.door || steps[i - 1].button != s.button) {
            std::snprintf(b, sizeof b, "{\"door\": %s, \"button\": %s, \"time\": %s",
                          s.door ? "true" : "false", s.button ? "true" : "false",
                          date_text(int(i)).c_str());
        } else {
            std::snprintf(b, sizeof b, "{\"time\": %s", date_text(int(i)).c_str());
        }
        t += b;
        std::snprintf(b, sizeof b, ", \"speed\": %g, \"temp\": %g}\n", s.speed, s.temp);
        t += b;
    }
    return t;
}

// A testbench that drives the same values, one step every 100 ms, dumped by the simulator.
bool write_vcd_with_iverilog(const fs::path& vcd) {
    std::string v = "`timescale 1ms/1ms\nmodule tb;\n  reg door, button, tick;\n"
                    "  real speed, temp;\n  initial begin\n"
                    "    $dumpfile(\"" +
                    vcd.string() +
                    "\");\n    $dumpvars(0, tb);\n"
                    "    tick = 0;\n";
    const std::vector<Step> steps = sample_steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        char b[200];
        // tick flips at each step, so the simulator has a change to record, and with it a time
        // stamp, whatever the other values do. It names no declared input and is ignored by the
        // reader.
        std::snprintf(b, sizeof b,
                      "    door = %d; button = %d; speed = %g; temp = %g; tick = !tick;\n", s.door,
                      s.button, s.speed, s.temp);
        v += b;
        if (i + 1 < steps.size()) v += "    #100;\n"; // the dump ends at the last step
    }
    v += "    $finish;\n  end\nendmodule\n";
    const fs::path src = scratch() / "tb.v", out = scratch() / "tb.vvp";
    write_file(src, v);
    // The second program runs only when the first one succeeded, so the status tested below covers
    // both compiling and simulating.
    const std::string cmd = "iverilog -o " + out.string() + " " + src.string() + " && vvp -n " +
                            out.string() + " >/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// Octave saves a structure of vectors (-v7, compressed) and a structure with time (-v6).
bool write_mat_with_octave(const fs::path& v7, const fs::path& v6) {
    // The values are gathered as blank-separated text for matrix literals. The script puts a quote
    // mark behind each closing bracket, which transposes the row into a column like the time
    // vector.
    std::string door, button, speed, temp;
    for (const Step& s : sample_steps()) {
        door += std::to_string(s.door) + " ";
        button += std::to_string(s.button) + " ";
        char b[64];
        std::snprintf(b, sizeof b, "%g ", s.speed);
        speed += b;
        std::snprintf(b, sizeof b, "%g ", s.temp);
        temp += b;
    }
    // The first file mixes logical, int8, double and single fields, which must all come out as the
    // same doubles. Dividing by 10 gives the double nearest to the written decimal, the one the
    // CSV text also reads to; multiplying by 0.1 would turn step 3 into 0.30000000000000004. The
    // structure named other is there so that the second file does not settle the choice by itself.
    const std::string script = "t = ((0:39) / 10)';\n"
                               "log.time = t; log.door = logical([" +
                               door + "]'); log.button = int8([" + button + "]');\nlog.speed = [" +
                               speed + "]'; log.temp = single([" + temp +
                               "]');\n"
                               "other.x = 1;\n"
                               "save('-v7', '" +
                               v7.string() +
                               "', 'log');\n"
                               "sim.time = t; sim.signals(1).values = double([" +
                               door +
                               "]'); "
                               "sim.signals(1).label = 'door';\n"
                               "sim.signals(2).values = [" +
                               button +
                               "]'; sim.signals(2).label = 'button';\n"
                               "sim.signals(3).values = [" +
                               speed +
                               "]'; sim.signals(3).label = 'speed';\n"
                               "sim.signals(4).values = [" +
                               temp +
                               "]'; sim.signals(4).label = 'temp';\n"
                               "save('-v6', '" +
                               v6.string() + "', 'sim', 'other');\n";
    write_file(scratch() / "write_traces.m", script);
    const std::string cmd =
        "cd " + scratch().string() +
        " && octave --no-gui --quiet --no-window-system write_traces.m >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

} // namespace

TEST(Formats, OneTraceReadsTheSameInEveryFormat) {
    Outcome csv = read_text(sample_csv(), {}, "same.csv");
    ASSERT_TRUE(csv.ok) << csv.error;
    ASSERT_EQ(csv.rows.size(), 40u);

    // The outcomes are collected first and compared in one loop at the end, so each format meets
    // the same checks. Each keeps its name for the failure message.
    std::vector<std::pair<std::string, Outcome>> others;
    const fs::path gz = scratch() / "same.csv.gz";
    write_gzip(gz, sample_csv());
    others.emplace_back("gzip csv", read_path(gz));
    others.emplace_back("jsonl", read_text(sample_jsonl(), {}, "same.jsonl"));
    const fs::path vcd = scratch() / "same.vcd";
    // Without the simulator the test is marked as failed instead of skipped, so a format cannot go
    // untested unnoticed. The other formats are still compared.
    if (have_program("iverilog")) {
        ASSERT_TRUE(write_vcd_with_iverilog(vcd));
        others.emplace_back("vcd from iverilog", read_path(vcd));
    } else {
        ADD_FAILURE() << "iverilog is not installed (make deps)";
    }
    const fs::path v7 = scratch() / "same7.mat", v6 = scratch() / "same6.mat";
    if (have_program("octave")) {
        ASSERT_TRUE(write_mat_with_octave(v7, v6));
        others.emplace_back("mat -v7 from octave", read_path(v7));
        ReadOptions pick;
        pick.mat_variable = "sim";
        others.emplace_back("mat -v6 structure with time", read_path(v6, pick));
        // The file holds two structures, so reading it without a name must be refused with a list
        // to choose from, and a name that is not in the file must be refused as well. Only the
        // reading that picked sim above takes part in the comparison.
        Outcome several = read_path(v6);
        EXPECT_EQ(several.error, ": several structures (sim, other): pick one with --mat-var NAME");
        pick.mat_variable = "nothing";
        EXPECT_EQ(read_path(v6, pick).error, ": no variable \"nothing\" (--mat-var)");
    } else {
        ADD_FAILURE() << "octave is not installed (make deps)";
    }
    for (const auto& [name, r] : others) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(r.ok) << r.error;
        // Checked before the loop, since the rows and date texts of both outcomes are indexed with
        // the same number.
        ASSERT_EQ(r.rows.size(), csv.rows.size());
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            EXPECT_EQ(r.rows[i], csv.rows[i]) << "row " << i;
            // A dump stores stamps as integers and a MAT-file stores doubles, so these date texts
            // are made by the reader. They must match the CSV text exactly, 0.1 and not a longer
            // form of the same double.
            EXPECT_EQ(r.times[i], csv.times[i]) << "row " << i;
        }
    }
}

TEST(Cells, FastPathsAgreeWithStrtod) {
    struct Case {
        const char* text;
        bool number;
    };
    // The parser has to use the whole text. strtod would accept the front part of 1e, 0x, 1.2.3 or
    // a 1 followed by a blank, so those entries expect a refusal instead of a shortened number.
    // The words inf and nan do count as numbers at this level; refusing them is left to the checks
    // on cells.
    const Case cases[] = {
        {"0", true},
        {"1", true},
        {"7", true},
        {"-0", true},
        {"+1.5", true},
        {".5", true},
        {"5.", true},
        {"-12.750", true},
        {"0.1", true},
        {"123456789012345", true},
        {"1234567890123456789", true},
        {"0.30000000000000004", true},
        {"1e-320", true},
        {"1e5", true},
        {"0x1.8p+1", true},
        {"inf", true},
        {"nan", true},
        {"", false},
        {"-", false},
        {".", false},
        {"1.2.3", false},
        {"--1", false},
        {"+-1", false},
        {"1e", false},
        {"0x", false},
        {"a", false},
        {"1 ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* e = c.text + std::strlen(c.text);
        double v = 0.0;
        ASSERT_EQ(parse_number(c.text, e, v), c.number);
        if (!c.number) continue;
        const double expected = std::strtod(c.text, nullptr);
        // A NaN is not equal to itself, so it needs a test of its own before the comparison.
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(v));
        } else {
            EXPECT_EQ(v, expected);
            // Equality does not tell -0 from 0, so the sign is compared separately.
            EXPECT_EQ(std::signbit(v), std::signbit(expected));
        }
    }
    // Random short and long decimals, every length of the fast path and past it.
    std::mt19937_64 rng(42);
    // The generator has a fixed seed, so each run tries the same 200000 texts, and a failing one
    // is printed with the message.
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(rng() % 19);
        std::string s = (rng() & 1) ? "-" : "";
        for (int d = 0; d < digits; ++d) s += static_cast<char>('0' + rng() % 10);
        // The point is put 0 to digits - 1 places before the end, so at least one digit stays in
        // front of it. From -123 come -123., -12.3 and -1.23. Texts that begin with the point are
        // covered by the table above.
        s.insert(s.size() - static_cast<std::size_t>(rng() % static_cast<unsigned>(digits)), ".");
        double v = 0.0;
        ASSERT_TRUE(parse_number(s.data(), s.data() + s.size(), v)) << s;
        ASSERT_EQ(v, std::strtod(s.c_str(), nullptr)) << s;
    }
    double v = 0.0;
    // The words match in any mix of upper and lower case, but only as a whole: a shortened or
    // longer word is refused. A 1 is refused here too, although a proposition cell may hold it,
    // because this function knows words and not numbers.
    for (const char* word : {"true", "TRUE", "True", "false", "FaLsE"})
        EXPECT_TRUE(parse_truth(word, word + std::strlen(word), v)) << word;
    for (const char* word : {"t", "tru", "truex", "f", "no", "1"})
        EXPECT_FALSE(parse_truth(word, word + std::strlen(word), v)) << word;
}
