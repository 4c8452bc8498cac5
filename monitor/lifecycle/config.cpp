// Installation folder, configuration record and output file names. The configuration file is a
// stream of white-space separated tokens; the record of a name is the ten tokens that follow the
// first token equal to the name, wherever it stands.
#include "monitor/lifecycle/config.hpp"

#include "monitor/exact/apf.hpp"
#include "monitor/lifecycle/monitor.hpp"
#include "monitor/report/report_stream.hpp"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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

// The standard library's text-to-number conversion (the longest leading number, 0 when there is
// none). Infinities become the largest doubles and NaN reads as 0, so that every date is a
// finite exact number.
double read_real(const std::string& token) {
    double value = std::strtod(token.c_str(), nullptr);
    if (std::isnan(value)) return 0.0;
    if (std::isinf(value)) return value > 0 ? DBL_MAX : -DBL_MAX;
    return value;
}

// Leading decimal integer, 0 when there is none, clamped to the 32-bit range.
int32_t read_integer(const std::string& token) {
    long long value = std::strtoll(token.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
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
    return "\n<BR>\n<BR>File " + path + ", line " + std::to_string(line) + ": ";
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

    TokenReader reader(file);
    std::string token;
    int line = 0;
    bool found = false;
    if (configuration_name != nullptr) {
        const std::string name = configuration_name;
        while (!found && reader.next(token, line)) {
            found = token.size() <= NAME_TOKEN_MAX_CHARS && token == name;
        }
    }
    if (!found) {
        std::fclose(file);
        status |= MONITOR_NO_RECORD;
        return 0;
    }
    const int record_line = line;

    std::string field[RECORD_FIELDS];
    int field_line[RECORD_FIELDS] = {};
    int count = 0;
    while (count < RECORD_FIELDS && reader.next(field[count], field_line[count])) ++count;
    std::fclose(file);

    const std::string name = configuration_name;
    if (count < RECORD_FIELDS) {
        state.problem = describe_line(path, record_line) + "the record for " + name +
                        " is cut short by the end of the file: " + std::to_string(count) +
                        " of its 10 fields are present";
        status |= MONITOR_NO_RECORD;
        return 0;
    }

    const std::string folder = WORKING_FOLDER;
    const std::string specification_path = folder + "/" + field[3];
    const std::string summary_path = folder + "/" + field[4] + ".html";
    const std::string full_report_path = folder + "/" + field[4] + "_full.html";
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
            state.problem = describe_line(path, field_line[limit.field]) + limit.what +
                            " of the record for " + name + " is longer than " +
                            std::to_string(limit.max) + " characters";
            status |= MONITOR_NO_RECORD;
            return 0;
        }
    }

    ConfigSettings& s = state.settings;
    apf_assign(s.start_date, apf_from_double(read_real(field[0])));
    apf_assign(s.stop_date, field[1] == "none" ? apf_max : apf_from_double(read_real(field[1])));
    s.garbage = field[2] == "garb";
    s.specification_path = specification_path;
    s.report_name = field[4];
    s.summary_path = summary_path;
    s.full_report_path = full_report_path;
    s.verbose = field[5] == "Verbose";
    s.fixed_step = field[6] == "FS";
    apf_assign(s.reserved, apf_from_double(read_real(field[7])));
    apf_assign(s.sampling_period, apf_from_double(read_real(field[8])));
    s.compact_mode = read_integer(field[9]);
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
