// Trace readers on generated traces of N rows (default 1 000 000) with the tram example's six
// inputs: rows per second and nanoseconds per row of each reader (CSV, gzip CSV, JSON Lines,
// value change dump, MAT-file), next to the floor of a CSV read (the file read and cut into
// lines and cells, nothing converted); each reader runs in a child process so that its peak
// resident memory is its own.
//
//   trace_bench [--rows N] [--only csv|gz|jsonl|jsonl.gz|vcd|mat|floor]... [--keep DIR]
#include "trace/reader.hpp"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <matio.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;
using namespace pelidor::trace;

namespace {

struct Row {
    double time;
    int door, moving, alarm, button;
    double speed, temp;
};

// Computes row i from its index alone, so the writers start from the same values. The pattern
// repeats after 2000 rows (20 s): the tram moves in phases 250 to 1699, the door is open from 1850
// through 149 of the next cycle, and the button is pressed for one row at 777. Phase 1200 gives
// speed 20 + 0.03 * 200 = 26 and temperature 23.2.
Row row_at(long i) {
    const long phase = i % 2000;
    const bool moving = phase >= 250 && phase < 1700;
    return Row{static_cast<double>(i) / 100.0,
               (phase >= 1850 || phase < 150) ? 1 : 0,
               moving ? 1 : 0,
               0,
               phase == 777 ? 1 : 0,
               moving ? 20.0 + 0.03 * static_cast<double>(phase % 1000) : 0.0,
               22.0 + 0.001 * static_cast<double>(phase)};
}

// The order is shared: write_vcd pairs entry k with identifier k, and write_mat with column k + 1,
// after time.
const char* const NAMES[] = {"door_open", "moving", "alarm", "button", "speed", "cabin_temp"};

// Text writers go through a callback so that plain and gzip files share them.
struct Out {
    std::FILE* f = nullptr;
    gzFile g = nullptr;
    void put(const char* s, std::size_t n) {
        if (g)
            gzwrite(g, s, static_cast<unsigned>(n));
        else
            std::fwrite(s, 1, n, f);
    }
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // The text of one call must stay below 512 bytes, since the length returned by vsnprintf
        // is what put writes.
        char b[512];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(b, sizeof b, fmt, ap);
        va_end(ap);
        put(b, static_cast<std::size_t>(n));
    }
};

Out open_out(const fs::path& p, bool gz) {
    Out o;
    if (gz)
        o.g = gzopen(p.c_str(), "wb6");
    else
        o.f = std::fopen(p.c_str(), "w");
    return o;
}
void close_out(Out& o) {
    if (o.g) gzclose(o.g);
    if (o.f) std::fclose(o.f);
}

void write_csv(const fs::path& p, long rows, bool gz) {
    Out o = open_out(p, gz);
    o.printf("time,door_open,moving,alarm,button,speed,cabin_temp\n");
    for (long i = 0; i < rows; ++i) {
        const Row r = row_at(i);
        o.printf("%.2f,%d,%d,%d,%d,%.3f,%.3f\n", r.time, r.door, r.moving, r.alarm, r.button,
                 r.speed, r.temp);
    }
    close_out(o);
}

// One object per line with no header. alarm is a literal false, matching the constant 0 in row_at.
void write_jsonl(const fs::path& p, long rows, bool gz) {
    Out o = open_out(p, gz);
    for (long i = 0; i < rows; ++i) {
        const Row r = row_at(i);
        o.printf("{\"time\": %.2f, \"door_open\": %s, \"moving\": %s, \"alarm\": false, "
                 "\"button\": %s, \"speed\": %.3f, \"cabin_temp\": %.3f}\n",
                 r.time, r.door ? "true" : "false", r.moving ? "true" : "false",
                 r.button ? "true" : "false", r.speed, r.temp);
    }
    close_out(o);
}

// Writes a signal when it differs from the previous row, with row 0 setting them all. One tick is
// 10 ms, so #150 stands for 1.5 s.
void write_vcd(const fs::path& p, long rows) {
    Out o = open_out(p, false);
    o.printf("$timescale 10 ms $end\n$scope module tram $end\n");
    // The first four are 1-bit wires, the last two 64-bit reals; the changes below repeat these
    // identifiers by hand, such as % for speed and & for cabin_temp.
    const char ids[] = "!\"#$%&";
    for (int k = 0; k < 6; ++k)
        o.printf("$var %s %d %c %s $end\n", k < 4 ? "wire" : "real", k < 4 ? 1 : 64, ids[k],
                 NAMES[k]);
    o.printf("$upscope $end\n$enddefinitions $end\n");
    Row last{};
    for (long i = 0; i < rows; ++i) {
        const Row r = row_at(i);
        o.printf("#%ld\n", i);
        if (i == 0 || r.door != last.door) o.printf("%d!\n", r.door);
        if (i == 0 || r.moving != last.moving) o.printf("%d\"\n", r.moving);
        // alarm stays 0 in row_at, so its initial value is enough.
        if (i == 0) o.printf("0#\n");
        if (i == 0 || r.button != last.button) o.printf("%d$\n", r.button);
        if (i == 0 || r.speed != last.speed) o.printf("r%.3f %%\n", r.speed);
        // No test needed: the temperature differs between neighbouring rows, which also gives each
        // time stamp at least one change.
        o.printf("r%.3f &\n", r.temp);
        last = r;
    }
    close_out(o);
}

// Stores one 1x1 struct named log whose seven fields are rows x 1 double columns. The whole log is
// built in memory first, since the file takes it column by column.
void write_mat(const fs::path& p, long rows) {
    mat_t* mat = Mat_CreateVer(p.c_str(), nullptr, MAT_FT_MAT5);
    std::vector<std::vector<double>> columns(7,
                                             std::vector<double>(static_cast<std::size_t>(rows)));
    for (long i = 0; i < rows; ++i) {
        const Row r = row_at(i);
        const double v[] = {r.time,  double(r.door), double(r.moving), 0.0, double(r.button),
                            r.speed, r.temp};
        for (int k = 0; k < 7; ++k) columns[k][static_cast<std::size_t>(i)] = v[k];
    }
    size_t dims[2] = {static_cast<size_t>(rows), 1};
    const char* fields[] = {"time", NAMES[0], NAMES[1], NAMES[2], NAMES[3], NAMES[4], NAMES[5]};
    size_t one[2] = {1, 1};
    matvar_t* s = Mat_VarCreateStruct("log", 2, one, fields, 7);
    for (int k = 0; k < 7; ++k) {
        // The field borrows the column's memory, so columns has to stay alive and unresized until
        // s is written and freed.
        matvar_t* f = Mat_VarCreate(fields[k], MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims,
                                    columns[k].data(), MAT_F_DONT_COPY_DATA);
        Mat_VarSetStructFieldByName(s, fields[k], 0, f);
    }
    Mat_VarWrite(mat, s, MAT_COMPRESSION_NONE);
    Mat_VarFree(s);
    Mat_Close(mat);
}

// The floor: the file read and cut into lines and cells, no cell converted.
long floor_read(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY);
    std::vector<char> buffer(1 << 16);
    long lines = 0, cells = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        const char* s = buffer.data();
        const char* e = s + n;
        while (s < e) {
            const char* c = static_cast<const char*>(std::memchr(s, ',', e - s));
            const char* l = static_cast<const char*>(std::memchr(s, '\n', e - s));
            // Takes the nearer separator. For the text 1,2 followed by a newline and 3, this
            // counts a cell, then a line, then leaves at 3 with neither found.
            if (l && (!c || l < c)) {
                ++lines;
                s = l + 1;
            } else if (c) {
                ++cells;
                s = c + 1;
            } else {
                // The rest of a line cut by the buffer's end needs no carrying over: its newline
                // is counted in the next block.
                break;
            }
        }
    }
    ::close(fd);
    // cells & 0 is zero, so the result is the number of newlines, header included.
    return lines + (cells & 0);
}

// Pulls rows through TraceReader until next returns 0 and gives their number, or -1 when opening,
// binding or reading fails. The value buffer is sized after bind, from the reader's width.
long read_all(const fs::path& p) {
    TraceReader reader;
    std::string error;
    InputNames names;
    names.propositions = {"door_open", "moving", "alarm", "button^"};
    names.signals = {"speed", "cabin_temp"};
    if (!reader.open(p.string(), error) || !reader.bind(names, true, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
    std::vector<double> values(reader.width());
    bool minor = false;
    long rows = 0;
    int got;
    while ((got = reader.next(values.data(), minor, error)) > 0) ++rows;
    if (got < 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
    return rows;
}

struct Measure {
    long rows = 0;
    double seconds = 0;
    long peak_kib = 0;
};

// Forks a child that reads p and sends its row count and seconds back as text through a pipe. The
// clock runs inside the child, so the fork is not timed.
Measure measure(const std::string& what, const fs::path& p) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        auto start = std::chrono::steady_clock::now();
        // The floor counts the header line too, hence the minus one.
        long rows = what == "floor" ? floor_read(p) - 1 : read_all(p);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char b[64];
        int n = std::snprintf(b, sizeof b, "%ld %.6f", rows, s);
        if (::write(pipefd[1], b, static_cast<std::size_t>(n)) < 0) ::_exit(1);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    // Zero-filled and read one byte short, so the text ends in a null. If the child dies before
    // writing, the read returns 0 because the parent's write end is closed, sscanf finds nothing
    // and rows stays 0, which main rejects.
    char b[64] = {};
    if (::read(pipefd[0], b, sizeof b - 1) < 0) b[0] = '\0';
    ::close(pipefd[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Measure m;
    std::sscanf(b, "%ld %lf", &m.rows, &m.seconds);
    // In KiB on Linux, and for this one child, which is why wait4 is used.
    m.peak_kib = usage.ru_maxrss;
    return m;
}

} // namespace

int main(int argc, char** argv) {
    long rows = 1000000;
    std::vector<std::string> only;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
            rows = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only.emplace_back(argv[++i]);
        else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc)
            keep = argv[++i];
        else {
            std::fprintf(stderr, "usage: trace_bench [--rows N] [--only FORMAT]... [--keep DIR]\n");
            return 2;
        }
    }
    // floor comes first and writes trace.csv, which csv then reuses.
    if (only.empty()) only = {"floor", "csv", "gz", "jsonl", "jsonl.gz", "vcd", "mat"};
    // With --keep, files found in the directory are read as they are, so a later run needs the
    // same --rows; otherwise the row check below stops it.
    const fs::path dir = keep.empty() ? fs::temp_directory_path() /
                                            ("pelidor_trace_bench_" + std::to_string(::getpid()))
                                      : fs::path(keep);
    fs::create_directories(dir);
    std::printf("%ld rows, 6 inputs\n%-10s %12s %10s %12s %10s\n", rows, "reader", "rows/s",
                "ns/row", "peak KiB", "file MiB");
    for (const std::string& what : only) {
        fs::path p;
        if (what == "floor" || what == "csv") {
            p = dir / "trace.csv";
            if (!fs::exists(p)) write_csv(p, rows, false);
        } else if (what == "gz") {
            p = dir / "trace.csv.gz";
            if (!fs::exists(p)) write_csv(p, rows, true);
        } else if (what == "jsonl") {
            p = dir / "trace.jsonl";
            if (!fs::exists(p)) write_jsonl(p, rows, false);
        } else if (what == "jsonl.gz") {
            p = dir / "trace.jsonl.gz";
            if (!fs::exists(p)) write_jsonl(p, rows, true);
        } else if (what == "vcd") {
            p = dir / "trace.vcd";
            if (!fs::exists(p)) write_vcd(p, rows);
        } else if (what == "mat") {
            p = dir / "trace.mat";
            if (!fs::exists(p)) write_mat(p, rows);
        } else {
            std::fprintf(stderr, "unknown reader %s\n", what.c_str());
            return 2;
        }
        const Measure m = measure(what, p);
        // Also catches a failed read, which reports -1 or 0 rows.
        if (m.rows != rows) {
            std::fprintf(stderr, "%s: read %ld rows of %ld\n", what.c_str(), m.rows, rows);
            return 1;
        }
        // A million rows in 0.5 s print as 2000000 rows/s and 500.0 ns/row.
        std::printf("%-10s %12.0f %10.1f %12ld %10.1f\n", what.c_str(), m.rows / m.seconds,
                    1e9 * m.seconds / static_cast<double>(m.rows), m.peak_kib,
                    static_cast<double>(fs::file_size(p)) / (1 << 20));
        std::fflush(stdout);
    }
    if (keep.empty()) fs::remove_all(dir);
    return 0;
}
