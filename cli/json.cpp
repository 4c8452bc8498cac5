#include "cli/json.hpp"

#include <cstdio>

namespace pelidor::cli {
namespace {

void json_string(std::FILE* f, const std::string& s) {
    std::fputc('"', f);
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
            if (c < 0x20)
                std::fprintf(f, "\\u%04x", c);
            else
                std::fputc(c, f);
        }
    }
    std::fputc('"', f);
}

void json_bound(std::FILE* f, const Bound& b) {
    std::fprintf(f, "{\"value\": %s, \"exact\": ", shortest(b.value).c_str());
    json_string(f, b.hex);
    std::fputc('}', f);
}

void json_interval(std::FILE* f, const Interval& i) {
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

} // namespace

bool write_json(const std::string& path, const RunOptions& options, const RunResult& result) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fputs("{\n  \"model\": ", f);
    json_string(f, options.model);
    std::fprintf(f, ",\n  \"solver\": \"%s\",\n  \"steps\": %ld,\n  \"minor_steps\": %ld,\n",
                 options.variable_step ? "variable" : "fixed", result.steps, result.minor_steps);
    std::fputs("  \"full_report\": ", f);
    json_string(f, result.full_report);
    std::fputs(",\n  \"summary\": ", f);
    json_string(f, result.summary);
    std::fputs(",\n  \"hazards\": [", f);
    for (std::size_t k = 0; k < result.verdicts.size(); ++k) {
        const Verdict& v = result.verdicts[k];
        std::fputs(k ? ",\n    {" : "\n    {", f);
        std::fputs("\n      \"name\": ", f);
        json_string(f, v.name);
        std::fputs(",\n      \"description\": ", f);
        if (v.has_description)
            json_string(f, v.description);
        else
            std::fputs("null", f);
        std::fprintf(f, ",\n      \"verdict\": \"%s\",\n      \"detected\": %s",
                     !v.reported  ? "none"
                     : v.detected ? "detected"
                                  : "clean",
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
        std::fputs(v.intervals.empty() ? "]\n    }" : "\n      ]\n    }", f);
    }
    std::fputs(result.verdicts.empty() ? "]\n}\n" : "\n  ]\n}\n", f);
    const bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}

} // namespace pelidor::cli
