// Installation folder, configuration record and output file names. The configuration file is a
// stream of white-space separated tokens, records following each other (a name and ten fields,
// line ends anywhere); the record of a name is the first record that starts with it.
#include "monitor/lifecycle/config.hpp"

#include "monitor/exact/apf.hpp"
#include "monitor/exact/time_scale.hpp"
#include "monitor/lifecycle/monitor.hpp"
#include "monitor/lifecycle/time_reading.hpp"
#include "monitor/stream/html.hpp"
#include "monitor/stream/report_stream.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace pelidor {
namespace {

struct ConfigState {
    InstallationData installation; // set by find_installation_folder
    ConfigSettings settings;       // set by read_configuration
    std::string problem;           // why the last record found was rejected; empty otherwise
};

ConfigState state;

inline constexpr int RECORD_FIELDS = 10;

// Reads whole white-space separated tokens from a file and counts lines for messages.
class TokenReader {
public:
    explicit TokenReader(std::FILE* file) : file_(file) {}

    // Next token into `token`; false at the end of the file. `line` is where the token starts.
    bool next(std::string& token, int& line) {
        token.clear();
        int c = skip_space();
        if (c == EOF) return false;
        line = line_;
        while (c != EOF && !is_separator(c)) {
            token.push_back(static_cast<char>(c));
            c = std::getc(file_);
        }
        if (c == '\n') ++line_;
        return true;
    }

private:
    // A NUL byte separates tokens too: no text token could carry it.
    static bool is_separator(int c) { return c == '\0' || std::isspace(c) != 0; }

    int skip_space() {
        int c = std::getc(file_);
        while (c != EOF && is_separator(c)) {
            if (c == '\n') ++line_;
            c = std::getc(file_);
        }
        return c;
    }

    std::FILE* file_;
    int line_ = 1;
};

// A real field: the whole token must be one finite number within the range of doubles.
// Anything else ("none" where no date may be none, "-", "nan", "inf", "1.5x", "1e999") is refused
// rather than read as 0 or as the largest double.
bool read_real(const std::string& token, double& value) {
    if (token.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtod(token.c_str(), &end);
    return end == token.c_str() + token.size() && std::isfinite(value) && errno != ERANGE;
}

// The compact mode: the whole token must be one decimal integer within 32 bits.
bool read_integer(const std::string& token, int32_t& value) {
    if (token.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(token.c_str(), &end, 10);
    if (end != token.c_str() + token.size() || errno == ERANGE || v > INT32_MAX || v < INT32_MIN)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool equal_ignoring_case(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

void write_undefined_explanation(const char* first_line) {
    open_error_log();
    report_write(first_line);
    report_write("\n<BR>\n<BR>This variable should be defined and its value being the path of the "
                 "folder containing those files:");
    report_write("\n<BR>pelidor.jpg\n<BR>");
    report_write(
        "\n<BR>\n<BR>For Windows: parameters->system->advanced->environment variables\n<BR>");
    report_write("\n<BR>\n<BR>For Linux: modify your .basrc");
}

std::string describe_line(const std::string& path, int line) {
    return "\n<BR>\n<BR>File " + html_text(path) + ", line " + std::to_string(line) + ": ";
}

} // namespace

int find_installation_folder() {
    InstallationData& data = state.installation;
    const char* value = std::getenv(INSTALLATION_VARIABLE);
    // An undefined variable formats as "(null)", which therefore also reads as undefined.
    data = InstallationData{};
    data.folder = value != nullptr ? value : "(null)";
    if (data.folder == "(null)") {
        write_undefined_explanation("\n<BR>\n<BR>PELIDOR environment variable is not defined in "
                                    "your system !!\n<BR>\n<BR>");
        return 0;
    }
    std::string image = "file://" + data.folder + "/" + IMAGE_FILE_NAME;
    std::string configuration = data.folder + "/" + CONFIG_FILE_NAME;
    if (data.folder.size() > PATH_MAX_CHARS || image.size() > PATH_MAX_CHARS ||
        configuration.size() > PATH_MAX_CHARS) {
        write_undefined_explanation("\n<BR>\n<BR>PELIDOR environment variable is too long (the "
                                    "paths built from it exceed 255 characters) !!\n<BR>\n<BR>");
        return 0;
    }
    data.image_reference = std::move(image);
    data.configuration_path = std::move(configuration);
    data.defined = true;
    return 1;
}

int read_configuration(const char* configuration_name, uint32_t& status) {
    state.problem.clear();
    if (configuration_name != nullptr && std::strlen(configuration_name) > MODEL_NAME_MAX_CHARS) {
        // Cut to the limit it could name another model's record.
        state.problem = "\n<BR>\n<BR>The model name " + html_text(configuration_name) +
                        " is longer than " + std::to_string(MODEL_NAME_MAX_CHARS) +
                        " characters: rename the model";
        status |= MONITOR_NO_RECORD;
        return 0;
    }
    std::string path = std::string(WORKING_FOLDER) + "/" + CONFIG_FILE_NAME;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr && state.installation.defined) {
        path = state.installation.configuration_path;
        file = std::fopen(path.c_str(), "r");
    }
    if (file == nullptr) {
        status |= MONITOR_NO_CONFIGURATION;
        return 0;
    }

    // Records follow each other, each the name and its ten fields; only the first token of a
    // record is compared with the name, so a field that happens to equal it is never taken for
    // the start of a record.
    TokenReader reader(file);
    std::string token;
    int line = 0;
    bool found = false;
    int inner_line = 0; // first line where the name stands inside a record
    if (configuration_name != nullptr) {
        const std::string name = configuration_name;
        int place = 0; // of the token within its record; 0 is the name
        while (!found && reader.next(token, line)) {
            if (token == name) {
                if (place == 0)
                    found = true;
                else if (inner_line == 0)
                    inner_line = line;
            }
            place = (place + 1) % (RECORD_FIELDS + 1);
        }
    }
    if (!found) {
        std::fclose(file);
        if (inner_line != 0) {
            state.problem = describe_line(path, inner_line) + html_text(configuration_name) +
                            " stands there inside another record, not at the start of one "
                            "(a record is the name and its 10 fields): if it is meant to start "
                            "one, an earlier record misses a field or has one too many";
        }
        status |= MONITOR_NO_RECORD;
        return 0;
    }
    const int record_line = line;

    std::string field[RECORD_FIELDS];
    int field_line[RECORD_FIELDS] = {};
    int count = 0;
    while (count < RECORD_FIELDS && reader.next(field[count], field_line[count])) ++count;
    std::fclose(file);

    const std::string name = html_text(configuration_name);
    auto refuse = [&](int index, const std::string& why) {
        state.problem = describe_line(path, field_line[index]) + why;
        status |= MONITOR_NO_RECORD;
        return 0;
    };
    if (count < RECORD_FIELDS) {
        state.problem = describe_line(path, record_line) + "the record for " + name +
                        " is cut short by the end of the file: " + std::to_string(count) +
                        " of its 10 fields are present";
        status |= MONITOR_NO_RECORD;
        return 0;
    }

    const std::string folder = WORKING_FOLDER;
    const std::string specification_path = folder + "/" + field[3];
    const std::string summary_path = output_folder() + "/" + field[4] + ".html";
    const std::string full_report_path = output_folder() + "/" + field[4] + "_full.html";
    struct Limit {
        int field;          // index of the field the text comes from
        std::size_t length; // length of the text checked
        std::size_t max;    // its limit
        const char* what;   // for the message
    };
    const Limit limits[] = {
        {0, field[0].size(), DATE_FIELD_MAX_CHARS, "the start date"},
        {1, field[1].size(), DATE_FIELD_MAX_CHARS, "the stop date"},
        {3, field[3].size(), PATH_MAX_CHARS, "the specification file name"},
        {3, specification_path.size(), PATH_MAX_CHARS, "the specification path"},
        {4, field[4].size(), PATH_MAX_CHARS, "the report name"},
        {4, summary_path.size(), PATH_MAX_CHARS, "the summary file path"},
        {4, full_report_path.size(), PATH_MAX_CHARS, "the full report path"},
    };
    for (const Limit& limit : limits) {
        if (limit.length > limit.max) {
            return refuse(limit.field, std::string(limit.what) + " of the record for " + name +
                                           " is longer than " + std::to_string(limit.max) +
                                           " characters");
        }
    }

    // A case variant of a keyword was surely meant as the keyword; reading it as "off" would
    // silently run another configuration than the one written, so it is refused.
    struct Keyword {
        int field;        // index of the field
        const char* word; // the keyword as it must be written
        const char* what; // for the message
    };
    const Keyword keywords[] = {
        {2, "garb", "the garbage keyword"},
        {5, "Verbose", "the verbosity keyword"},
        {6, "FS", "the time-mode keyword"},
        {6, "VS", "the time-mode keyword"},
    };
    for (const Keyword& k : keywords) {
        if (field[k.field] != k.word && equal_ignoring_case(field[k.field], k.word)) {
            return refuse(k.field, std::string(k.what) + " of the record for " + name + " is " +
                                       html_text(field[k.field]) + ": keywords are written " +
                                       k.word + " exactly");
        }
    }

    struct Real {
        int field;        // index of the field
        const char* what; // for the message
        double value;
    };
    Real reals[] = {
        {0, "the start date", 0.0},
        {1, "the stop date", 0.0},
        {7, "the reserved number", 0.0},
        {8, "the sampling period", 0.0},
    };
    const bool stop_none = field[1] == "none";
    for (Real& r : reals) {
        if (r.field == 1 && stop_none) continue;
        if (!read_real(field[r.field], r.value)) {
            return refuse(r.field, std::string(r.what) + " of the record for " + name +
                                       (r.field == 1 ? " is neither none nor a finite number: "
                                                     : " is not a finite number: ") +
                                       html_text(field[r.field]));
        }
    }
    int32_t compact_mode = 0;
    if (!read_integer(field[9], compact_mode)) {
        return refuse(9, "the compact mode of the record for " + name +
                             " is not a whole number within 32 bits: " + html_text(field[9]));
    }

    // The dates and the sampling period as written, in the reading of time asked for.
    ConfiguredTimes times;
    std::string why;
    if (!read_configured_times(field[0], field[1], field[8], field[6] == "FS", times, why)) {
        time_note_refusal(path + ", line " + std::to_string(field_line[8]) + ": " + why);
        return refuse(8, why);
    }

    ConfigSettings& s = state.settings;
    apf_assign(s.start_date, apf_from_double(reals[0].value));
    apf_assign(s.stop_date, stop_none ? apf_max : apf_from_double(reals[1].value));
    s.garbage = field[2] == "garb";
    s.specification_path = specification_path;
    s.report_name = field[4];
    s.summary_path = summary_path;
    s.full_report_path = full_report_path;
    s.verbose = field[5] == "Verbose";
    s.fixed_step = field[6] == "FS";
    apf_assign(s.reserved, apf_from_double(reals[2].value));
    apf_assign(s.sampling_period, apf_from_double(reals[3].value));
    s.compact_mode = compact_mode;
    s.start_text = times.start_text;
    s.stop_text = times.stop_text;
    s.configuration_path = path;
    s.record_line = record_line;
    s.record_fields.assign(field, field + RECORD_FIELDS);
    if (times.decimal) {
        apf_assign(s.start_date, apf_from_double(times.start));
        if (!times.stop_text.empty()) apf_assign(s.stop_date, apf_from_double(times.stop));
        if (!s.fixed_step) apf_assign(s.sampling_period, apf_from_double(times.period));
    }
    return 1;
}

const std::string& configuration_problem() {
    return state.problem;
}

void open_error_log() {
    report_open_error_log();
}

const InstallationData& installation_data() {
    return state.installation;
}

ConfigSettings& config_settings() {
    return state.settings;
}

void config_clear_specification_path() {
    state.settings.specification_path.clear();
}

void config_release_numbers() {
    ConfigSettings& s = state.settings;
    apf_assign(s.start_date, nullptr);
    apf_assign(s.stop_date, nullptr);
    apf_assign(s.reserved, nullptr);
    apf_assign(s.sampling_period, nullptr);
}

std::string dated_copy_name(const std::string& report_name, const std::string& stamp,
                            bool full_report) {
    return report_name + "_" + stamp + (full_report ? "_full.html" : ".html");
}

std::string copy_source_name(const std::string& report_name, bool full_report) {
    return report_name + (full_report ? "_full.html" : ".html");
}

} // namespace pelidor
