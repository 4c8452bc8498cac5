// The timeline page of a run: one self-contained HTML file (its script, style and data inline,
// nothing fetched) with a lane per input and per traced formula on a shared time axis. The data
// is reduced here so that the file stays small for any trace length; the page reduces it again
// to one min/max per pixel column when it draws.
#pragma once

#include "cli/run.hpp"
#include "cli/run_record.hpp"

#include <cstdio>
#include <string>

namespace pelidor::cli {

// Intervals written per formula; a formula that held on more is drawn from merged intervals.
inline constexpr std::size_t TIMELINE_INTERVAL_CAP = 20000;

// The page's data, as the JSON object the page reads (exposed for tests).
void write_timeline_data(std::FILE* out, const std::string& model, const RunRecord& record,
                         const RunResult& result, const std::string& report_link);

// Writes the page; the hazard names link to report_link#form_<position>. False when the file
// cannot be written (errno tells why).
bool write_timeline(const std::string& path, const std::string& model, const RunRecord& record,
                    const RunResult& result);

// The default page of a run: next to the summary, "<report>_timeline.html".
std::string default_timeline_path(const std::string& summary_path);

} // namespace pelidor::cli
