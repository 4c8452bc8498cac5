// The query table the PELIDOR module exports beside mexFunction (pelidor_query.h): the monitor's
// declarations, run status, report paths and verdicts turned into plain C records.
#include "monitor/block/block_query.hpp"

#include "monitor/block/formula_trace.hpp"

#include "monitor/exact/apf.hpp"
#include "monitor/exact/time_scale.hpp"
#include "monitor/intervals/elem.hpp"
#include "monitor/lifecycle/monitor.hpp"
#include "monitor/report/report.hpp"
#include "monitor/spec/library.hpp"
#include "monitor/spec/parse.hpp"
#include "monitor/stream/report_stream.hpp"

#include <charconv>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace {

using namespace pelidor;

// Written only through pelidor_block_record_status. query_declare leaves it alone, so asking about
// another model's declarations does not disturb the status that query_run_status reports.
uint32_t last_status = 0;

// Storage behind the texts and arrays of the declarations handed out last.
struct DeclarationsOut {
    // These arrays are what the caller's record points at. The names in them are pointers into the
    // strings of model, so they must be rebuilt whenever model is assigned.
    std::vector<PelidorInput> inputs;
    std::vector<const char*> hazard_names;
    std::vector<const char*> record_fields;
    DeclaredModel model; // owns the texts
};
DeclarationsOut declared_out;

void fill_declarations(const DeclaredModel& model, uint32_t status, PelidorDeclarations* out) {
    // query_declare has already moved its result into declared_out.model and passes that same
    // object, so there is nothing to copy. query_run_declarations passes the monitor's own model,
    // which is copied so the texts handed out do not depend on the monitor keeping it. Either way
    // the pointers from the previous call, of both functions, end here.
    if (&model != &declared_out.model) declared_out.model = model;
    const DeclaredModel& m = declared_out.model;
    declared_out.inputs.clear();
    for (const DeclaredInput& in : m.inputs) {
        declared_out.inputs.push_back(PelidorInput{
            in.name.c_str(), in.signal ? PELIDOR_INPUT_SIGNAL : PELIDOR_INPUT_PROPOSITION, in.index,
            in.event ? 1 : 0});
    }
    declared_out.hazard_names.clear();
    for (const std::string& n : m.hazard_names) declared_out.hazard_names.push_back(n.c_str());
    *out = PelidorDeclarations{};
    out->size = sizeof *out;
    out->status = status;
    out->proposition_count = m.proposition_count;
    out->signal_count = m.signal_count;
    out->input_count = static_cast<int32_t>(declared_out.inputs.size());
    // Taken only after the loop has finished: push_back may reallocate, and an earlier data()
    // would then dangle. The hazard names and record fields follow the same order.
    out->inputs = declared_out.inputs.data();
    out->hazard_count = static_cast<int32_t>(declared_out.hazard_names.size());
    out->hazard_names = declared_out.hazard_names.data();
    out->specification_path = m.specification_path.c_str();
    out->time_refusal = m.time_refusal.c_str();
    declared_out.record_fields.clear();
    for (const std::string& f : m.record_fields) declared_out.record_fields.push_back(f.c_str());
    out->fixed_step = m.fixed_step ? 1 : 0;
    out->configuration_path = m.configuration_path.c_str();
    out->record_line = m.record_line;
    out->record_field_count = static_cast<int32_t>(declared_out.record_fields.size());
    out->record_fields = declared_out.record_fields.data();
}

uint32_t query_declare(const char* model, PelidorDeclarations* out) {
    DeclaredModel m;
    const uint32_t status = monitor_declare(model, m);
    // Done whatever the status, so a refused declaration also replaces the previous one, and the
    // caller still gets a filled record with the status inside.
    declared_out.model = std::move(m);
    fill_declarations(declared_out.model, status, out);
    return status;
}

void query_run_declarations(PelidorDeclarations* out) {
    fill_declarations(monitor_declarations(), last_status, out);
}

int32_t run_state_code(RunState s) {
    switch (s) {
    case RunState::none:
        return PELIDOR_RUN_NONE;
    case RunState::inactive:
        return PELIDOR_RUN_INACTIVE;
    case RunState::waiting:
        return PELIDOR_RUN_WAITING;
    case RunState::running:
        return PELIDOR_RUN_RUNNING;
    case RunState::stopped:
        return PELIDOR_RUN_STOPPED;
    }
    // Reached only by a value outside the enumerators. Leaving out a default label lets the
    // compiler warn when a new RunState has no case.
    return PELIDOR_RUN_NONE;
}

int32_t end_code(RunEnd e) {
    switch (e) {
    case RunEnd::none:
        return PELIDOR_END_NONE;
    case RunEnd::all_detected:
        return PELIDOR_END_ALL_DETECTED;
    case RunEnd::stop_date:
        return PELIDOR_END_STOP_DATE;
    case RunEnd::closure:
        return PELIDOR_END_CLOSURE;
    case RunEnd::before_start:
        return PELIDOR_END_BEFORE_START;
    case RunEnd::invalid_date:
        return PELIDOR_END_INVALID_DATE;
    case RunEnd::failure:
        return PELIDOR_END_FAILURE;
    case RunEnd::replaced:
        return PELIDOR_END_REPLACED;
    }
    return PELIDOR_END_NONE;
}

void query_run_status(PelidorRunStatus* out) {
    *out = PelidorRunStatus{};
    out->size = sizeof *out;
    out->init_status = last_status;
    out->state = run_state_code(monitor_run_state());
    out->end_reason = end_code(monitor_end_reason());
    out->observations = monitor_observations();
    out->incomplete = monitor_incomplete() ? 1 : 0;
}

// Copies of texts whose pointers are handed out; each call to query_report_paths overwrites them,
// ending the pointers of the call before.
struct PathsOut {
    std::string dated_full, dated_summary, error_log;
};
PathsOut paths_out;

void query_report_paths(PelidorReportPaths* out) {
    const ReportContext& ctx = report_context();
    // The dated copies as close_summary_and_copy made them (a taken name gets a suffix).
    paths_out.dated_full = ctx.dated_full_report;
    paths_out.dated_summary = ctx.dated_summary;
    paths_out.error_log = std::string(WORKING_FOLDER) + "/" + ERROR_LOG_NAME;
    *out = PelidorReportPaths{};
    out->size = sizeof *out;
    // This path and the summary point straight into the report context, unlike the three below, so
    // they hold only while the context keeps those strings unchanged.
    out->full_report = ctx.full_report_path.c_str();
    out->summary = ctx.summary_path.c_str();
    out->dated_full_report = paths_out.dated_full.c_str();
    out->dated_summary = paths_out.dated_summary.c_str();
    out->error_log = paths_out.error_log.c_str();
}

// ---- Verdicts ----

pelidor_verdict_fn verdict_observer = nullptr;
void* verdict_user = nullptr;

// Texts and intervals of the verdict being handed out; reused from one verdict to the next.
struct VerdictOut {
    // A deque does not move its elements when it grows at the end. In a vector, growth would
    // relocate the strings, and short ones keep their characters inside the object, so pointers
    // already placed in the verdict would dangle.
    std::deque<std::string> texts; // stable addresses
    std::size_t used = 0;
    std::vector<PelidorInterval> intervals;

    // Takes the next slot, adding one only when all are used. If one verdict used six texts, the
    // next starts again at slot 0 and overwrites them, so steady running adds no slots.
    const char* text(std::string s) {
        if (used == texts.size()) texts.emplace_back();
        texts[used] = std::move(s);
        return texts[used++].c_str();
    }
    // Dates, or spans (`date` false: the calculus interval's relative bounds).
    PelidorBound bound(const Apf* number, bool date) {
        // A missing number gives 0.0 with an empty text, so exact is never null.
        PelidorBound b{0.0, ""};
        if (!number) return b;
        // Without the decimal reading the text is hexadecimal and loses nothing: 0.5 comes out as
        // 0x1p-1.
        if (!time_setting().decimal) {
            b.value = apf_to_double(number);
            b.exact = text(apf_to_hex(number));
        } else if (apf_max && apf_compare(number, apf_max) == APF_EQUAL) {
            // The greatest number stands for infinity and must be caught before the step and tick
            // branches, which would print it as an ordinary date. The text is a literal and takes
            // no slot.
            b.value = apf_to_double(number);
            b.exact = "+oo";
        } else if (!time_scale().decimal) {
            // A fixed-step run counts steps: whole numbers, exact in their shortest text.
            b.value = apf_to_double(number);
            // The shortest text of a double fits well within 64 characters. to_chars writes no
            // terminating null, hence the string built from the range.
            char buffer[64];
            const auto end = std::to_chars(buffer, buffer + sizeof buffer, b.value).ptr;
            b.exact = text(std::string(buffer, end));
        } else {
            const double ticks = time_number(number);
            const TimeText t = date ? time_date_text(ticks) : time_span_text(ticks);
            // Read back from the printed text rather than from the ticks, so value and exact name
            // the same number.
            b.value = time_text_value(t.text);
            b.exact = text(t.text);
        }
        return b;
    }
    PelidorInterval interval(const Elem& e, bool date = true) {
        PelidorInterval i{};
        i.empty = elem_is_empty(e) ? 1 : 0;
        i.lower = i.upper = PelidorBound{0.0, ""};
        if (i.empty) return i;
        // Any lower state other than LOWER_CLOSED is reported as open.
        i.lower_closed = e.lower_state == LOWER_CLOSED ? 1 : 0;
        i.upper_closed = e.upper_closed ? 1 : 0;
        i.lower = bound(e.lower, date);
        i.upper = bound(e.upper, date);
        return i;
    }
};
VerdictOut verdict_out;

void forward_verdict(const HazardReport& r, void*) {
    if (!verdict_observer) return;
    VerdictOut& o = verdict_out;
    // Releases every text of the previous verdict at once. An observer must therefore copy what it
    // wants to keep before it returns.
    o.used = 0;
    o.intervals.clear();
    PelidorVerdict v{};
    v.size = sizeof v;
    v.position = r.position;
    // Detected is tested first, so a report that is both detected and pending counts as detected;
    // clean is what remains.
    v.verdict = r.detected  ? PELIDOR_VERDICT_DETECTED
                : r.pending ? PELIDOR_VERDICT_PENDING
                            : PELIDOR_VERDICT_CLEAN;
    v.name = r.name ? r.name : "";
    v.description = r.description;
    // The zeroed record holds null text pointers. Bounds that stay unset get an empty text here,
    // so an observer can read exact without a null check.
    v.first_occurrence = v.detection_date = PelidorBound{0.0, ""};
    if (r.detected) {
        v.first_occurrence = o.bound(r.first_occurrence, true);
        v.detection_date = o.bound(r.detection_date, true);
    }
    if (r.calculus_interval) {
        // The bounds are relative to a date, so they are written as spans; the result's intervals
        // below use the default and are written as dates.
        v.calculus_interval = o.interval(*r.calculus_interval, false);
    } else {
        v.calculus_interval = PelidorInterval{};
        v.calculus_interval.empty = 1;
        v.calculus_interval.lower = v.calculus_interval.upper = PelidorBound{0.0, ""};
    }
    if (r.result) {
        // The intervals vector may reallocate while it grows, so its data pointer is taken after
        // the walk. The texts inside the copied records stay valid because they live in the deque.
        for (const Elem* e = r.result->first; e; e = e->next) o.intervals.push_back(o.interval(*e));
    }
    v.interval_count = static_cast<int32_t>(o.intervals.size());
    v.intervals = o.intervals.data();
    v.decided_until = v.pending_from = PelidorBound{0.0, ""};
    if (r.decided_until) {
        v.has_decided_until = 1;
        v.decided_closed = r.decided_closed ? 1 : 0;
        v.decided_until = o.bound(r.decided_until, true);
    }
    // Both conditions are needed: a start date left on a report that is no longer pending is not
    // passed on.
    if (r.pending && r.pending_from) {
        v.pending_from_closed = r.pending_from_closed ? 1 : 0;
        v.pending_from = o.bound(r.pending_from, true);
    }
    v.detected_at_end = r.detected_at_end ? 1 : 0;
    verdict_observer(&v, verdict_user);
}

void query_set_observer(pelidor_verdict_fn fn, void* user) {
    // The function and its user pointer are stored before the monitor is told to forward, so
    // forward_verdict finds both in place. A null fn clears all three.
    verdict_observer = fn;
    verdict_user = fn ? user : nullptr;
    monitor_set_observer(fn ? forward_verdict : nullptr, nullptr);
}

int32_t query_check(const char* path, pelidor_line_fn fn, void* user) {
    std::vector<std::string> lines;
    // A null path is checked as an empty one. The lines are delivered whether or not the check
    // succeeds, and fn may be null when only the result matters.
    const bool ok = check_specification_file(path ? path : "", lines);
    if (fn) {
        for (const std::string& line : lines) fn(line.c_str(), user);
    }
    return ok ? 1 : 0;
}

std::vector<PelidorFileFailure> failures_out; // points into the report module's records

void query_file_failures(PelidorFileFailures* out) {
    failures_out.clear();
    for (const FileFailure& f : report_file_failures()) {
        failures_out.push_back(PelidorFileFailure{f.path.c_str(), f.reason.c_str()});
    }
    *out = PelidorFileFailures{};
    out->size = sizeof *out;
    out->count = static_cast<int32_t>(failures_out.size());
    out->failures = failures_out.data();
}

int32_t query_set_time_reading(const PelidorTimeReading* reading) {
    // A null reading puts back the non-decimal setting, under which bounds are written in
    // hexadecimal.
    if (!reading) return monitor_set_time_setting(0, 0, nullptr) ? 1 : 0;
    return monitor_set_time_setting(reading->decimal, reading->tick_exponent, reading->origin) ? 1
                                                                                               : 0;
}

void query_functions(pelidor_line_fn fn, void* user) {
    if (!fn) return;
    for (const std::string& line : lib_listing()) fn(line.c_str(), user);
}

int32_t query_set_output_folder(const char* folder) {
    const std::string f = folder && *folder ? folder : WORKING_FOLDER;
    // Refused while a run is open, leaving the folder as it was. A path of exactly PATH_MAX_CHARS
    // characters is still accepted.
    if (monitor_running() || f.size() > PATH_MAX_CHARS) return 0;
    set_output_folder(f);
    return 1;
}

// The entries are matched to the members of PelidorQuery by position alone. The two formula trace
// setters have the same type, so swapping them would compile and silently exchange full and sparse
// observation.
const PelidorQuery table{
    PELIDOR_QUERY_VERSION,
    sizeof(PelidorQuery),
    query_declare,
    query_run_declarations,
    query_run_status,
    query_report_paths,
    query_set_observer,
    query_check,
    query_file_failures,
    query_set_time_reading,
    formula_trace_set_observer,
    monitor_mark_incomplete,
    query_functions,
    query_set_output_folder,
    formula_trace_set_sparse_observer,
};

} // namespace

extern "C" {

void pelidor_block_record_status(uint32_t status) {
    last_status = status;
}

// Looked up by name in the loaded module, so it needs C linkage and default visibility. The table
// has static storage: the pointer holds until the module is unloaded.
__attribute__((visibility("default"))) const PelidorQuery* pelidor_block_query(void) {
    return &table;
}

} // extern "C"
