// HTML report writers: the report header, the preamble, the hazard sections, the closing part,
// the summary table with its dated copies, and the hazard description file.
// The writers read what they print from the report context, which the lifecycle fills in after
// reading the configuration, and from the formula nodes. Formula and interval rendering is in
// render.hpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace pelidor {

struct Apf;
struct FormulaNode;

// One hazard position of the declaration order: the one record of the hazard's state during a
// run (the verdict array and the engine's active set follow it). Two positions may share a node
// (a hazard written as the name of another hazard, alias or atom, or the same formula written
// twice): each keeps its own name, description and verdict.
struct HazardEntry {
    FormulaNode* node = nullptr;
    std::string name;
    std::string description; // empty when the specification gives none
    bool detected = false;
    // While its detection is written: the date of the detecting step, or the last date when the
    // reading at the end of the run found it (detected_at_end). Borrowed; null: the engine's
    // current date.
    const Apf* detection_date = nullptr;
    bool detected_at_end = false;
    // Undecided when the run closed, from pending_from on (borrowed until the run's release).
    bool pending = false;
    const Apf* pending_from = nullptr;
    bool pending_from_closed = false;
};

// Run data the reports print. Owned by the lifecycle; numbers are borrowed (counted elsewhere).
struct ReportContext {
    std::string specification_path; // empty: the preamble omits its line
    std::string report_name;        // without extension; names the dated copies
    std::string summary_path;       // "<working folder>/<report name>.html"
    std::string full_report_path;   // "<working folder>/<report name>_full.html"
    std::string image_reference;    // "file://<installation folder>/pelidor.jpg"
    bool garbage = false;
    bool verbose = false;
    bool fixed_step = false;
    int32_t compact_mode = 0;
    int solver_variable_step = 0; // as given to monitor_init
    const Apf* start_date = nullptr;
    const Apf* stop_date = nullptr;
    std::string start_text, stop_text; // decimal reading: the configured dates as written
    int32_t listing_counter = 0;       // verbose listings written in this run
    std::string date_stamp;            // "%d_%02d_%02d_%dh_%dmin_%ds" of the last header
    std::string dated_summary, dated_full_report; // the copies last made ("" when not made)
    std::vector<HazardEntry> hazards; // declaration order; the position is the identifier
};
ReportContext& report_context();

// The local time used by report headers. Tests install a fixed clock; null restores the real one.
using report_clock_fn = std::tm (*)();
void set_report_clock(report_clock_fn clock);

// Header shared by every report file; stores the date stamp.
void write_report_header(std::FILE* out);
// Into the report stream, after a successful parse.
void write_preamble();
// Into the report stream, in the step that detects the hazard at `position` (its identifier).
void write_detection_section(int32_t position);
// Closing part of a closure of a running run: banner, separator row, a section and a CLEAN row
// per hazard not detected, end of the summary table, the closure trailer.
void write_closing_part();
// Ends and closes the summary file, then makes the dated copies of both reports.
void close_summary_and_copy();

// Summary file (module-wide summary stream).
inline constexpr const char* STATUS_DETECTED =
    "<FONT color=\"red\"><B>&nbsp DETECTED &nbsp</B></FONT>";
inline constexpr const char* STATUS_CLEAN = "<FONT color=\"green\"><B>&nbsp CLEAN &nbsp</B></FONT>";
inline constexpr const char* STATUS_PENDING =
    "<FONT color=\"#c06000\"><B>&nbsp PENDING &nbsp</B></FONT>";
// Into the full report and the summary: the run stopped before its input ended.
void write_incomplete_notice(const std::string& reason);
void open_summary();
// One row for the hazard at `position`; a negative position writes the separator row.
void write_summary_row(int32_t position, const char* status);
void write_alias_description_file();
// Forgets the summary stream without closing it (a new initialisation starts afresh).
void summary_forget();
bool summary_open();

} // namespace pelidor
