// The report writers: header, preamble, detection and closing sections of the full report, the
// summary table with its dated copies, and the hazard description file. The full report is the
// report stream (report_stream.hpp); the summary is this module's own stream. A file that
// cannot be created is replaced by the standard output (the end of the error-log chain), which
// is never closed, so no text is ever written through an absent stream.
#include "monitor/report/report.hpp"

#include "monitor/engine/node.hpp"
#include "monitor/exact/apf.hpp"
#include "monitor/exact/time_scale.hpp"
#include "monitor/report/render.hpp"
#include "monitor/stream/html.hpp"
#include "monitor/stream/report_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelidor {
namespace {

constexpr const char* ALIAS_DESCRIPTION_FILE_NAME = "alias_description_map.txt";

// Module-wide report state.
struct ReportState {
    ReportContext context;           // filled by the lifecycle
    report_clock_fn clock = nullptr; // null: the local time
    std::FILE* summary = nullptr;    // summary stream of the run; null when none is open
};
ReportState state;

std::tm local_now() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

double num(const Apf* a) {
    if (a == nullptr || apf_is_zero(a)) return 0.0;
    return apf_to_double(a);
}

std::string repeated(const char* piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// "%s%g, %g%s": calculus-interval lower bracket, origin + CI lower, known upper and its bracket.
void write_calculus_interval(const FormulaNode& written) {
    const FormulaNode& n = evaluated(written);
    double lower = 0.0;
    if (n.origin && n.ci && n.ci->lower)
        lower = num(apf_add(n.origin, n.ci->lower));
    else if (n.origin)
        lower = num(n.origin);
    else if (n.ci)
        lower = num(n.ci->lower);
    const bool lower_closed = n.ci && n.ci->lower_state == LOWER_CLOSED;
    const bool upper_closed = n.known && n.known->upper_closed;
    report_printf("\n<BR>\n<BR>Calculus Interval : %s%s, %s%s", lower_closed ? "[" : "]",
                  time_date_text(lower).text,
                  time_date_text(n.known ? num(n.known->upper) : 0.0).text,
                  upper_closed ? "]" : "[");
}

// A report as the other report links to it: both lie in the output folder.
std::string link_to(const std::string& path) {
    const std::string& folder = output_folder();
    if (folder == WORKING_FOLDER || path.compare(0, folder.size() + 1, folder + "/") != 0)
        return path;
    return "./" + path.substr(folder.size() + 1);
}

bool known_empty(const FormulaNode& written) {
    const FormulaNode& n = evaluated(written);
    return n.known == nullptr || n.known->lower_state == LOWER_EMPTY;
}

// The validity paragraph or the verbose listing of a hazard, then the marks are cleared.
void write_hazard_validity(const HazardEntry& h) {
    if (state.context.verbose)
        write_subformula_listing(nullptr, h.node, h.name.c_str());
    else
        write_formula_validity(h.node);
    clear_report_marks(h.node);
}

// Opens the regular file `from` for a copy; -1 (failure recorded under `to`) when it cannot be
// read or is not a regular file: a report that is a link to a device or a pipe is not copied (a
// device can be endless). Non-blocking, so that opening a pipe cannot hang the run.
int open_copy_source(const std::string& from, const std::string& to, off_t& size) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        report_record_failure(to, std::string("cannot read ") + from + ": " + std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        report_record_failure(to, from + " is not a regular file");
        return -1;
    }
    size = st.st_size;
    return in;
}

// Copies at most `size` bytes (what the source held when opened) from `in` to `out`, then
// closes both. Every failure is recorded under the path of the copy.
void copy_bytes(int in, off_t size, const std::string& from, std::FILE* out,
                const std::string& to) {
    char buffer[8192];
    off_t left = size;
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t n =
            ::read(in, buffer, static_cast<size_t>(std::min<off_t>(left, sizeof buffer)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The file shrank or could not be read: the copy is not whole.
            report_record_failure(to, std::string("cannot read ") + from + ": " +
                                          (n < 0 ? std::strerror(errno) : "it became shorter"));
            ok = false;
            break;
        }
        ok = std::fwrite(buffer, 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
        if (!ok) report_record_failure(to, std::strerror(errno));
        left -= n;
    }
    ::close(in);
    stream_close(out); // records a failing close
}

} // namespace

ReportContext& report_context() {
    return state.context;
}

void set_report_clock(report_clock_fn clock) {
    state.clock = clock;
}

void write_report_header(std::FILE* out) {
    if (out == report_stream()) out = nullptr;
    const std::tm t = state.clock ? state.clock() : local_now();
    const int year = t.tm_year + 1900;
    const int month = t.tm_mon + 1;
    char stamp[128];
    std::snprintf(stamp, sizeof stamp, "%d_%02d_%02d_%dh_%dmin_%ds", year, month, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    state.context.date_stamp = stamp;

    const std::string stars = std::string(69, '*') + "<BR>\n<BR>\n";
    render_printf(out, "Generation: %d/%02d/%02d at %dh %dmin %ds", year, month, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    render_write(out, ", Accuracy Activated<BR>\n");
    render_printf(out, "<TITLE>%s</TITLE>\n\n", html_text(state.context.summary_path).c_str());
    // The attribute value is unquoted: the URL is percent-encoded so that no character of the
    // installation path can end it or add an attribute.
    render_printf(out, "<IMG src=%s ALT=\"pelidor.jpg\" TITLE=\"Pelidor\">\n<BR>\n",
                  url_path(state.context.image_reference).c_str());
    render_write(out, stars.c_str());
    render_write(
        out,
        (repeated("&nbsp ", 20) + "<FONT color=\"#6D2C99\" size=8>Pelidor</FONT> <BR>\n").c_str());
    render_write(out, "<BR>\n<BR>\n");
    render_write(out, ("<BR>\n " + repeated("&nbsp ", 26) + "Release V0.9<BR>\n").c_str());
    render_write(out, "<BR>\n<BR>\n<BR>\n<BR>\n");
    render_write(out, stars.c_str());
}

void write_preamble() {
    const ReportContext& ctx = state.context;
    if (!ctx.specification_path.empty())
        report_printf("\n<BR>\n<BR>Specification file name : %s",
                      html_text(ctx.specification_path).c_str());
    report_printf("\n<BR>\n<BR>Garbage : %s", ctx.garbage ? "yes" : "no");
    if (!ctx.start_text.empty())
        report_printf("\n<BR>\n<BR>Specified start date : %s", ctx.start_text.c_str());
    else
        report_printf("\n<BR>\n<BR>Specified start date : %g", num(ctx.start_date));
    if (ctx.stop_date == nullptr || (apf_max && apf_compare(ctx.stop_date, apf_max) == APF_EQUAL))
        report_write("\n<BR>\n<BR>Stop date : DBL_MAX");
    else if (!ctx.stop_text.empty())
        report_printf("\n<BR>\n<BR>Stop date : %s", ctx.stop_text.c_str());
    else
        report_printf("\n<BR>\n<BR>Stop date : %g", num(ctx.stop_date));
    if (ctx.fixed_step) {
        report_write("\n<BR>\n<BR>Time Mode : Fixed-Step ");
        if (ctx.solver_variable_step == 1)
            report_write("<FONT color=\"red\">(Warning : the system runs in Variable-Step "
                         "mode)</FONT>");
    } else {
        report_write("\n<BR>\n<BR>Time Mode : Variable-Step ");
        if (ctx.solver_variable_step == 0)
            report_write("<FONT color=\"red\">(Warning : the system runs in Fixed-Step "
                         "mode)</FONT>");
    }
    report_write("\n<BR>\n<BR><A name=\"HazardsList\"> Hazards list : </A>");
    for (size_t k = 0; k < ctx.hazards.size(); ++k) {
        const HazardEntry& h = ctx.hazards[k];
        report_write("\n<BR>\n<BR>");
        report_printf("<A href=\"#form_%d\">%s</A>", static_cast<int>(k),
                      html_text(h.name).c_str());
        report_write(" &nbsp : &nbsp ");
        if (h.node) write_reference(nullptr, *h.node);
    }
    report_printf("<BR><BR><A href=\"%s\">Summary</A><BR><BR>",
                  html_text(link_to(ctx.summary_path)).c_str());
    report_flush();
}

void write_detection_section(int32_t position) {
    ReportContext& ctx = state.context;
    if (position < 0 || static_cast<size_t>(position) >= ctx.hazards.size()) return;
    const HazardEntry& h = ctx.hazards[static_cast<size_t>(position)];
    if (h.node == nullptr) return;
    const FormulaNode& n = *h.node;
    const Apf* now = h.detection_date ? h.detection_date : engine.current_date;
    const std::string name = html_text(h.name);

    report_write("\n<BR>\n<BR>");
    report_printf("<A name=\"form_%d\">%s</A>\n<BR>", position, std::string(64, '*').c_str());
    report_printf("&nbsp <FONT color=\"red\" size=\"+1\"><B>FAILURE</B></FONT>: hazard <FONT "
                  "color=\"red\" size=\"+1\"><B>%s</B></FONT> detected !\n<BR>",
                  name.c_str());
    const ElemList& result = evaluated(n).result;
    const double first = result.first ? num(result.first->lower) : 0.0;
    if (ctx.fixed_step) {
        report_printf("&nbsp Step of the first occurrence : <FONT color=\"red\"><B>%g</B></FONT>"
                      "\n<BR>",
                      first);
        report_printf("&nbsp Detected at Step : %g \n<BR>", num(now));
    } else {
        report_printf("&nbsp Date of the first occurrence : <FONT color=\"red\"><B>%s</B></FONT>"
                      "\n<BR>",
                      time_date_text(first).text);
        report_printf("&nbsp Detection date : %s \n<BR>", time_date_text(num(now)).text);
    }
    report_write("\n<BR>");
    report_printf("%s\n<BR>\n<BR>", std::string(64, '*').c_str());
    if (ctx.verbose) ++ctx.listing_counter;
    report_printf("%s is : ", name.c_str());
    write_reference(nullptr, n);
    write_calculus_interval(n);
    if (ctx.verbose)
        report_write("\n<BR>\n<BR>Validity of sub-formulas:\n<BR>\n<BR>");
    else
        report_write("\n<BR>\n<BR>Validity of the formula:\n<BR>\n<BR>");
    write_hazard_validity(h);
    report_write("<A href=\"#HazardsList\">(Return to hazards list)</A>");
    report_flush();
}

void write_closing_part() {
    ReportContext& ctx = state.context;
    const std::string stars = std::string(42, '*');
    report_write("\n<BR>\n<BR>");
    report_printf("%s\n<BR>", stars.c_str());
    report_write("\n<BR>");
    report_write((repeated("&nbsp ", 12) + " Behaviour(s) not detected \n<BR>").c_str());
    report_write("\n<BR>");
    report_write(stars.c_str());

    bool any_clean = false;
    for (const HazardEntry& h : ctx.hazards) any_clean = any_clean || !h.detected;
    if (any_clean) write_summary_row(-1, "&nbsp");

    for (size_t k = 0; k < ctx.hazards.size(); ++k) {
        const HazardEntry& h = ctx.hazards[k];
        if (h.detected) continue;
        const std::string name = html_text(h.name);
        if (h.pending)
            report_printf(
                "\n<BR>\n<BR><A name=\"form_%d\"> <FONT color=\"#c06000\"><B>%s</B></FONT> "
                ": not decided when the run ended (pending from %g)</A>",
                static_cast<int>(k), name.c_str(), num(h.pending_from));
        else
            report_printf("\n<BR>\n<BR><A name=\"form_%d\"> <FONT color=\"red\"><B>%s</B></FONT> : "
                          "no occurency detected</A>",
                          static_cast<int>(k), name.c_str());
        if (ctx.verbose) ++ctx.listing_counter;
        report_printf("\n<BR>\n<BR>%s is : ", name.c_str());
        if (h.node) write_reference(nullptr, *h.node);
        write_summary_row(static_cast<int32_t>(k), h.pending ? STATUS_PENDING : STATUS_CLEAN);
        if (h.node == nullptr || known_empty(*h.node))
            report_write("\n<BR>\n<BR>Calculus Interval : undefined");
        else
            write_calculus_interval(*h.node);
        report_write("\n<BR>\n<BR>Validity of sub-formulas:\n<BR>\n<BR>");
        if (h.node) write_hazard_validity(h);
        report_write("<A href=\"#HazardsList\">(Return to hazards list)</A>\n<BR>\n<BR>");
    }
    if (state.summary) stream_write(state.summary, "</TABLE>");
    report_write((repeated("\n<BR>", 27) + "End.").c_str());
    report_flush();
}

void write_incomplete_notice(const std::string& reason) {
    const std::string text = html_text(reason);
    report_printf("\n<BR>\n<BR><FONT color=\"red\" size=\"+1\"><B>Incomplete run: %s</B></FONT>"
                  "\n<BR>\n<BR>",
                  text.c_str());
    if (state.summary)
        stream_printf(state.summary,
                      "<TR><TD colspan=\"3\"><FONT color=\"red\"><B>&nbsp Incomplete run: %s "
                      "&nbsp</B></FONT></TD></TR>",
                      text.c_str());
}

void close_summary_and_copy() {
    if (state.summary != nullptr && state.summary != stdout) {
        stream_write(state.summary, "</TABLE>");
        stream_close(state.summary);
    }
    state.summary = nullptr;
    const ReportContext& ctx = state.context;
    if (ctx.report_name.empty() || ctx.date_stamp.empty()) return;
    // Plain copies beside the reports. A report that was not fully written is not copied: the
    // copy would pass for a whole report. Copies are created, never replaced: when a name of
    // the pair is taken (another run closed in the same second), both take the next suffix.
    const std::string base = output_path(ctx.report_name);
    struct Copy {
        const std::string& written; // the report as the run named it
        std::string from, to;
        int in = -1;
        off_t size = 0;
        std::FILE* out = nullptr;
    };
    Copy copies[] = {
        {ctx.summary_path, base + ".html", base + "_" + ctx.date_stamp + ".html"},
        {ctx.full_report_path, base + "_full.html", base + "_" + ctx.date_stamp + "_full.html"},
    };
    for (Copy& c : copies) {
        if (!report_file_complete(c.written))
            report_record_failure(c.to, "not made: " + c.written + " was not fully written");
        else
            c.in = open_copy_source(c.from, c.to, c.size);
    }
    constexpr int MAX_SUFFIX = 1000;
    for (int n = 1; n <= MAX_SUFFIX; ++n) {
        const std::string stamp = ctx.date_stamp + (n > 1 ? "_" + std::to_string(n) : "");
        bool taken = false;
        for (Copy& c : copies) {
            if (c.in < 0) continue;
            const bool full = &c == &copies[1];
            c.to = base + "_" + stamp + (full ? "_full.html" : ".html");
            c.out = report_create_file(c.to, taken);
            if (taken) break;
        }
        if (!taken) break;
        for (Copy& c : copies) { // give back the half of the pair already made
            if (c.out == nullptr) continue;
            stream_close(c.out);
            ::unlink(c.to.c_str());
            c.out = nullptr;
        }
        if (n == MAX_SUFFIX) {
            for (Copy& c : copies)
                if (c.in >= 0) report_record_failure(c.to, "every suffixed name is taken");
        }
    }
    for (Copy& c : copies) {
        const bool full = &c == &copies[1];
        (full ? state.context.dated_full_report : state.context.dated_summary).clear();
        if (c.in < 0) continue;
        if (c.out == nullptr) {
            ::close(c.in);
            continue;
        }
        copy_bytes(c.in, c.size, c.from, c.out, c.to);
        (full ? state.context.dated_full_report : state.context.dated_summary) = c.to;
    }
}

void open_summary() {
    stream_close(state.summary);
    state.summary = report_open_file(state.context.summary_path);
    if (state.summary == nullptr) state.summary = stdout;
    write_report_header(state.summary);
    stream_write(state.summary, "<TABLE border>\n<TR><TD><b> &nbsp HAZARD ALIAS &nbsp </b></TD> "
                                "<TD><b> &nbsp STATUS &nbsp </b></TD> <TD><b> &nbsp Informal "
                                "Description &nbsp </b></TD> </TR>");
    // A summary that cannot be written is known while the run is open, so the full report can
    // still say so.
    stream_flush(state.summary);
}

void write_summary_row(int32_t position, const char* status) {
    const ReportContext& ctx = state.context;
    std::FILE* out = state.summary;
    const HazardEntry* h = nullptr;
    if (position >= 0 && static_cast<size_t>(position) < ctx.hazards.size())
        h = &ctx.hazards[static_cast<size_t>(position)];
    stream_write(out, "<TR><TD>");
    if (h)
        stream_printf(out, "<A href=\"%s#form_%d\">&nbsp %s &nbsp</A>",
                      html_text(link_to(ctx.full_report_path)).c_str(), position,
                      html_text(h->name).c_str());
    else
        stream_write(out, "&nbsp");
    stream_printf(out, "</TD> <TD> %s </TD> ", status ? status : "");
    if (h && !h->description.empty())
        stream_printf(out, "<TD><i> &nbsp %s &nbsp </i></TD> ", html_text(h->description).c_str());
    else
        stream_write(out, "<TD> &nbsp </TD> ");
    stream_write(out, "</TR>");
}

void write_alias_description_file() {
    std::FILE* out = report_open_file(output_path(ALIAS_DESCRIPTION_FILE_NAME));
    if (out == nullptr) out = stdout;
    const std::vector<HazardEntry>& hazards = state.context.hazards;
    for (const HazardEntry& h : hazards) {
        if (!h.description.empty())
            stream_printf(out, "%s : %s\n", h.name.c_str(), h.description.c_str());
    }
    stream_write(out, "\n\n liste python des hazards:\n\n[");
    int count = 0;
    for (size_t k = 0; k < hazards.size(); ++k) {
        stream_printf(out, "%s", hazards[k].name.c_str());
        ++count;
        if (k + 1 < hazards.size()) {
            stream_write(out, ",");
            if (count % 5 == 0) stream_write(out, "\n");
        }
    }
    stream_write(out, "]");
    stream_close(out);
}

void summary_forget() {
    state.summary = nullptr;
}

bool summary_open() {
    return state.summary != nullptr;
}

} // namespace pelidor
