/*
 * Turns a finished run into a JUnit XML document. write_junit goes over the verdicts twice, first
 * to count the outcomes, because the totals stand in the opening tags, then to write one test case
 * each. Both passes must test the outcomes in the same order, or the totals stop matching the
 * cases. Names, paths, reasons and descriptions go through xml_text, which relies on utf8_text for
 * the encoding.
 */
#include "cli/junit.hpp"

#include "cli/json.hpp"

#include <string>

namespace pelidor::cli {

// Text for an attribute or an element: escaped, valid UTF-8, and without the control
// characters XML 1.0 cannot hold.
std::string xml_text(const std::string& raw) {
    // Conversion comes before escaping: the loop then adds only ASCII and leaves bytes from 0x80
    // up alone, so valid UTF-8 stays valid.
    const std::string s = utf8_text(raw);
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Where char is signed, a byte such as 0xC3 would be negative, pass the test for c < 0x20
        // and turn into '?'.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += '?';
            else
                out += ch;
        }
    }
    return out;
}

namespace {} // namespace

bool write_junit(std::FILE* f, const RunOptions& options, const RunResult& result) {
    const bool incomplete = !result.ended.complete;
    int failures = 0, errors = 0, skipped = 0;
    for (const Verdict& v : result.verdicts) {
        // The order decides: a detection counts as a failure even in an incomplete run, and every
        // other hazard of such a run is an error. Nine hazards with one detected before a bad row
        // give 1 failure, 8 errors and 0 skipped. A reported, decided, undetected hazard of a
        // complete run is counted nowhere and so passes.
        if (v.reported && v.detected)
            ++failures;
        else if (incomplete)
            ++errors;
        else if (!v.reported || v.pending)
            ++skipped;
    }
    const std::string suite = xml_text("pelidor run " + options.model);
    const std::size_t tests = result.verdicts.size();
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", f);
    std::fprintf(f,
                 "<testsuites name=\"pelidor\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" "
                 "skipped=\"%d\">\n",
                 tests, failures, errors, skipped);
    std::fprintf(f,
                 "  <testsuite name=\"%s\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" "
                 "skipped=\"%d\">\n",
                 suite.c_str(), tests, failures, errors, skipped);
    const Provenance& p = result.provenance;
    std::fputs("    <properties>\n", f);
    const std::pair<const char*, std::string> properties[] = {
        {"version", program_version()},
        {"specification", p.specification_path},
        {"specification_sha256", p.specification_sha256},
        {"trace", p.trace_path},
        {"trace_rows", std::to_string(p.trace_rows)},
        {"complete", result.ended.complete ? "true" : "false"},
        {"end", result.ended.end},
    };
    for (const auto& [name, value] : properties)
        std::fprintf(f, "      <property name=\"%s\" value=\"%s\"/>\n", name,
                     xml_text(value).c_str());
    std::fputs("    </properties>\n", f);
    const std::string model = xml_text(options.model);
    for (const Verdict& v : result.verdicts) {
        std::fprintf(f, "    <testcase name=\"%s\" classname=\"%s\"", xml_text(v.name).c_str(),
                     model.c_str());
        const std::string description = v.has_description ? xml_text(v.description) : std::string();
        // Stays empty for a passed hazard without description, which then gets a self-closing
        // testcase.
        std::string body;
        if (v.reported && v.detected) {
            const std::string first = date_text(v.first_occurrence, result.decimal_dates);
            const std::string at = date_text(v.detection_date, result.decimal_dates);
            body = "      <failure type=\"detected\" message=\"" +
                   xml_text("detected: first occurrence " + first + ", detection date " + at) +
                   "\">" + xml_text("first_occurrence=" + first + " detection_date=" + at) +
                   "</failure>\n";
        } else if (incomplete) {
            body = "      <error type=\"incomplete\" message=\"" +
                   xml_text("incomplete run: " + result.ended.reason) + "\"/>\n";
        } else if (!v.reported) {
            body = "      <skipped message=\"no verdict: no observation reached the start "
                   "date\"/>\n";
        } else if (v.pending) {
            body = "      <skipped message=\"" +
                   xml_text("pending: not decided from " +
                            date_text(v.pending_from, result.decimal_dates) +
                            " to the end of the trace") +
                   "\"/>\n";
        }
        // A description alone makes the body non-empty, but the case still passes, since
        // system-out is no outcome.
        if (!description.empty()) body += "      <system-out>" + description + "</system-out>\n";
        if (body.empty()) {
            std::fputs("/>\n", f);
        } else {
            std::fprintf(f, ">\n%s    </testcase>\n", body.c_str());
        }
    }
    std::fputs("  </testsuite>\n</testsuites>\n", f);
    // Buffered text may fail only when it reaches the disk, so the flush must come before the
    // test. The error flag of f is sticky, so one test covers every write above. f stays open for
    // the caller.
    std::fflush(f);
    return std::ferror(f) == 0;
}

} // namespace pelidor::cli
