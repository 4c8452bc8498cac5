/*
 * Writes the result of a run as one JSON object: the run's settings and ending, the provenance of
 * its inputs, then an array with one entry per hazard verdict. write_json drives the order and
 * hands nested values to small writers that print straight to the stream, so the separators and
 * brackets must fit together across calls. Text that comes from outside passes through
 * json_string, which makes it valid UTF-8 and escapes it. Write errors are looked at once, at the
 * end.
 */
#include "cli/json.hpp"

#include <cstdio>
#include <iterator>

namespace pelidor::cli {
namespace {

// Decodes each sequence to its code point and checks the value as well as the byte pattern, since
// a well-shaped sequence can still be forbidden. An empty string is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            // n counts the continuation bytes after the lead byte, and the mask keeps the lead
            // byte's payload bits.
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte with no lead before it, or a byte from 0xf8 up, cannot start a
            // sequence.
            return false;
        }
        // i + n is the index of the sequence's last byte, so a two-byte lead at the end of the
        // string fails here before s[i + k] is read.
        if (i + n >= s.size()) return false; // cut short
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits: for c3 a9, cp starts at 3 and becomes 3 * 64 +
            // 41 = 233, or U+00E9.
            cp = (cp << 6) | (d & 0x3f);
        }
        // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
        static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        // least is indexed by n, the smallest code point that needs that many continuation bytes:
        // c0 80 decodes to 0, below 0x80, and is refused.
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

void json_string(std::FILE* f, const std::string& raw) {
    const std::string s = utf8_text(raw);
    std::fputc('"', f);
    // The bytes are taken as unsigned so that those of multi-byte characters compare above 0x20
    // and are copied unchanged, instead of looking like control characters.
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            std::fputs("\\\"", f);
            break;
        case '\\':
            std::fputs("\\\\", f);
            break;
        case '\n':
            std::fputs("\\n", f);
            break;
        case '\r':
            std::fputs("\\r", f);
            break;
        case '\t':
            std::fputs("\\t", f);
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                std::fprintf(f, "\\u%04x", c);
            else
                std::fputc(c, f);
        }
    }
    std::fputc('"', f);
}

void json_bound(std::FILE* f, const Bound& b) {
    // The value is written without quotes, so shortest has to return text that JSON accepts as a
    // number; the hex form goes beside it as a string.
    std::fprintf(f, "{\"value\": %s, \"exact\": ", shortest(b.value).c_str());
    json_string(f, b.hex);
    std::fputc('}', f);
}

// A date that may lie just after the value (closed false).
void json_edge(std::FILE* f, const Bound& b, bool closed) {
    std::fprintf(f, "{\"value\": %s, \"exact\": ", shortest(b.value).c_str());
    json_string(f, b.hex);
    std::fprintf(f, ", \"closed\": %s}", closed ? "true" : "false");
}

void json_interval(std::FILE* f, const Interval& i) {
    // An empty interval has no bounds in the output, and a non-empty one has no "empty" key, so a
    // reader of the JSON tests for that key first.
    if (i.empty) {
        std::fputs("{\"empty\": true}", f);
        return;
    }
    std::fputs("{\"lower\": ", f);
    json_bound(f, i.lower);
    std::fprintf(f, ", \"lower_closed\": %s, \"upper\": ", i.lower_closed ? "true" : "false");
    json_bound(f, i.upper);
    std::fprintf(f, ", \"upper_closed\": %s}", i.upper_closed ? "true" : "false");
}

const char* verdict_word(const Verdict& v) {
    // The order matters: an unreported hazard must not fall through to "clean", and a detection
    // takes precedence over a part still pending.
    if (!v.reported) return "none";
    if (v.detected) return "detected";
    return v.pending ? "pending" : "clean";
}

// The names of the record's fields, in their order after the model name.
constexpr const char* RECORD_FIELD_NAMES[] = {
    "start_date", "stop_date", "garbage",  "specification",   "report_name",
    "verbosity",  "time_mode", "reserved", "sampling_period", "compact_mode"};

void json_provenance(std::FILE* f, const RunOptions& options, const RunResult& result) {
    const Provenance& p = result.provenance;
    // Starts with a comma because a member already precedes it, and ends without one, so the
    // caller supplies the next separator.
    std::fputs(",\n  \"specification\": {\"path\": ", f);
    json_string(f, p.specification_path);
    std::fputs(", \"sha256\": ", f);
    // An empty hash or date is written as null, which keeps the key present in each report.
    if (p.specification_sha256.empty())
        std::fputs("null", f);
    else
        json_string(f, p.specification_sha256);
    std::fputs("},\n  \"trace\": {\"path\": ", f);
    json_string(f, p.trace_path);
    std::fprintf(f, ", \"rows\": %ld, \"first_date\": ", p.trace_rows);
    if (p.first_date.empty())
        std::fputs("null", f);
    else
        json_string(f, p.first_date);
    std::fputs(", \"last_date\": ", f);
    if (p.last_date.empty())
        std::fputs("null", f);
    else
        json_string(f, p.last_date);
    std::fputs("},\n  \"configuration\": {\"path\": ", f);
    json_string(f, p.configuration_path);
    std::fprintf(f, ", \"line\": %d, \"model\": ", p.record_line);
    json_string(f, options.model);
    const std::size_t fields = std::size(RECORD_FIELD_NAMES);
    // Values are paired with names by position and the shorter list ends the loop: a record with
    // three fields gives start_date, stop_date and garbage only.
    for (std::size_t i = 0; i < fields && i < p.record_fields.size(); ++i) {
        std::fprintf(f, ", \"%s\": ", RECORD_FIELD_NAMES[i]);
        json_string(f, p.record_fields[i]);
    }
    std::fputc('}', f);
}

} // namespace

std::string utf8_text(std::string_view s) {
    // Text that is not valid is converted as a whole, reading every byte as Latin-1, so even valid
    // sequences inside it are converted byte by byte.
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    // Each byte becomes two at most, so the string does not have to grow again.
    out.reserve(s.size() * 2);
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // The top two bits go in the lead byte and the low six in the next: e9 becomes c3 a9.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

bool write_json(std::FILE* f, const RunOptions& options, const RunResult& result) {
    std::fputs("{\n  \"version\": ", f);
    json_string(f, program_version());
    std::fputs(",\n  \"model\": ", f);
    json_string(f, options.model);
    std::fprintf(f, ",\n  \"solver\": \"%s\",\n  \"complete\": %s,\n  \"end\": ",
                 options.variable_step ? "variable" : "fixed",
                 result.ended.complete ? "true" : "false");
    json_string(f, result.ended.end);
    // The reason and last line appear only for an incomplete run, so a reader checks "complete"
    // before looking for them.
    if (!result.ended.complete) {
        std::fputs(",\n  \"reason\": ", f);
        json_string(f, result.ended.reason);
        std::fprintf(f, ",\n  \"last_line\": %ld", result.provenance.last_line);
    }
    json_provenance(f, options, result);
    std::fprintf(f, ",\n  \"steps\": %ld,\n  \"minor_steps\": %ld,\n", result.steps,
                 result.minor_steps);
    std::fputs("  \"full_report\": ", f);
    json_string(f, result.full_report);
    std::fputs(",\n  \"summary\": ", f);
    json_string(f, result.summary);
    std::fputs(",\n  \"hazards\": [", f);
    for (std::size_t k = 0; k < result.verdicts.size(); ++k) {
        const Verdict& v = result.verdicts[k];
        // The comma comes before each entry but the first, as JSON allows none after the last.
        std::fputs(k ? ",\n    {" : "\n    {", f);
        std::fputs("\n      \"name\": ", f);
        json_string(f, v.name);
        std::fputs(",\n      \"description\": ", f);
        // null stands for no description, which stays distinct from an empty one, written as "".
        if (v.has_description)
            json_string(f, v.description);
        else
            std::fputs("null", f);
        std::fprintf(f, ",\n      \"verdict\": \"%s\",\n      \"detected\": %s", verdict_word(v),
                     v.detected ? "true" : "false");
        std::fputs(",\n      \"first_occurrence\": ", f);
        if (v.detected)
            json_bound(f, v.first_occurrence);
        else
            std::fputs("null", f);
        std::fputs(",\n      \"detection_date\": ", f);
        if (v.detected)
            json_bound(f, v.detection_date);
        else
            std::fputs("null", f);
        std::fputs(",\n      \"decided_until\": ", f);
        // The dates below are written only for a reported verdict; otherwise null keeps unset
        // bounds out of the output.
        if (v.reported && v.has_decided_until)
            json_edge(f, v.decided_until, v.decided_closed);
        else
            std::fputs("null", f);
        std::fputs(",\n      \"pending_from\": ", f);
        if (v.reported && v.pending)
            json_edge(f, v.pending_from, v.pending_from_closed);
        else
            std::fputs("null", f);
        std::fputs(",\n      \"calculus_interval\": ", f);
        if (v.reported)
            json_interval(f, v.calculus_interval);
        else
            std::fputs("null", f);
        std::fputs(",\n      \"intervals\": [", f);
        for (std::size_t i = 0; i < v.intervals.size(); ++i) {
            std::fputs(i ? ",\n        " : "\n        ", f);
            json_interval(f, v.intervals[i]);
        }
        // An empty list closes on the same line, giving [].
        std::fputs(v.intervals.empty() ? "]\n    }" : "\n      ]\n    }", f);
    }
    std::fputs(result.verdicts.empty() ? "]\n}\n" : "\n  ]\n}\n", f);
    // Flushing first lets a failure on buffered data, such as a full disk, reach ferror. The error
    // flag is sticky, so this one test covers the unchecked writes above. The stream stays open
    // for the caller.
    std::fflush(f);
    return std::ferror(f) == 0;
}

} // namespace pelidor::cli
