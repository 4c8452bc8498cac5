// Installation folder, configuration record and the names of the files a run writes.
// Module-wide state, one run at a time: the installation data set by find_installation_folder
// and the settings set by read_configuration. The settings hold counted references to their
// exact numbers; config_release_numbers drops them (run teardown).
//
// Length limits: every composed path, the installation folder and the file-name fields hold at
// most 255 characters, date fields at most 31. Tokens are always read whole, never split, so a
// fragment of a long token can neither match a configuration name nor shift the fields after it.
// Beyond a limit the input is rejected, never truncated: a truncated file name or date would
// silently name another file or another date. Over-long keywords are simply not the keyword.
// A model name longer than MODEL_NAME_MAX_CHARS is refused too, never cut.
//
// Values: dates, the reserved number and the sampling period are whole finite numbers, the
// compact mode a whole 32-bit integer; a case variant of a keyword (garb, Verbose, FS, VS) is
// refused; any other keyword text selects the "off" setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelidor {

struct Apf;

inline constexpr const char* CONFIG_FILE_NAME = "pelidor.conf";
inline constexpr const char* INSTALLATION_VARIABLE = "PELIDOR";
inline constexpr const char* IMAGE_FILE_NAME = "pelidor.jpg";
inline constexpr const char* ALIAS_DESCRIPTION_FILE = "alias_description_map.txt";
inline constexpr std::size_t DATE_FIELD_MAX_CHARS = 31;
inline constexpr std::size_t NAME_TOKEN_MAX_CHARS = 255;
// Longest model name the block keeps.
inline constexpr std::size_t MODEL_NAME_MAX_CHARS = 131;

// Set by find_installation_folder.
struct InstallationData {
    bool defined = false;           // the variable holds a usable folder
    std::string folder;             // value of PELIDOR (at most 255 characters)
    std::string image_reference;    // "file://<folder>/pelidor.jpg", for the report header
    std::string configuration_path; // "<folder>/pelidor.conf"
};

// Set by read_configuration; unchanged by a failed read.
struct ConfigSettings {
    Apf* start_date = nullptr;      // counted; observations before it are ignored
    Apf* stop_date = nullptr;       // counted; apf_max for "none" (never stops the run)
    bool garbage = false;           // field 3 is "garb": trim result lists after each step
    std::string specification_path; // "<working folder>/<field 4>"
    std::string report_name;        // field 5, without extension
    std::string summary_path;       // "<working folder>/<report name>.html"
    std::string full_report_path;   // "<working folder>/<report name>_full.html"
    bool verbose = false;           // field 6 is "Verbose": list every sub-formula
    bool fixed_step = false;        // field 7 is "FS": evaluate at step numbers
    Apf* reserved = nullptr;        // counted; field 8, kept but not used
    Apf* sampling_period = nullptr; // counted; field 9, turns sample offsets into dates
    int32_t compact_mode = 0;       // field 10; non-zero lets plain nodes keep only their value
    // Decimal reading of time: the dates above are ticks; these are the dates as written (the
    // stop date's is empty for "none" and in fixed-step mode). Empty in the binary reading.
    std::string start_text, stop_text;
    // The record as written: the file it was read from, the line of its name, its ten fields.
    std::string configuration_path;
    int record_line = 0;
    std::vector<std::string> record_fields;
};

// Reads PELIDOR and sets the installation data. 1 when found; 0 when the variable is undefined,
// holds the text "(null)", or is too long for the paths built from it: the explanation is then
// written into the error log (opened if no report stream is open), which the caller closes.
int find_installation_folder();

// Looks up the record of `configuration_name` in "<working folder>/pelidor.conf", else in the
// installation configuration path, and sets the settings. 1 when found. 0 otherwise, with
// MONITOR_NO_CONFIGURATION (0x004) or'ed into `status` when neither file opens, or
// MONITOR_NO_RECORD (0x008) when the name is too long or the file holds no usable record for
// it (missing, cut short, a field beyond its limit or not a value the field can take;
// configuration_problem() then explains all but a plain missing record).
// Needs apf_init to have run.
int read_configuration(const char* configuration_name, uint32_t& status);

// Why the last read_configuration rejected a name or a record that it found: an HTML fragment
// starting with "\n<BR>\n<BR>", naming the file, line and field for a record; empty when
// nothing was rejected.
const std::string& configuration_problem();

// Makes the error log the report stream unless a report stream is already open
// ("./pelidor_error_log.html", else "pelidor_error_log.html", else the standard output).
void open_error_log();

const InstallationData& installation_data();
ConfigSettings& config_settings();

// Clears the specification path (a new initialisation must not print the previous one).
void config_clear_specification_path();
// Drops the settings' counted numbers (start, stop, reserved, sampling period); they become null.
void config_release_numbers();

// Dated copy of the summary ("<report name>_<stamp>.html") or of the full report
// ("<report name>_<stamp>_full.html"), in the current folder.
std::string dated_copy_name(const std::string& report_name, const std::string& stamp,
                            bool full_report);
// The files the dated copies are made from: "<report name>.html" and "<report name>_full.html".
std::string copy_source_name(const std::string& report_name, bool full_report);

} // namespace pelidor
