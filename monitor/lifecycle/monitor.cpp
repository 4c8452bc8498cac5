// The monitor's entry points and step driver. One run at a time, all state module-wide: the
// four mutable operations (step, closure, the two setters) are rebound as the run moves from
// waiting for its start date to running to stopped. Every path that ends a run releases the
// node graph and closes the reports; the verdict array alone outlives the run so that the
// block keeps outputting the final verdicts until the next initialisation.
#include "monitor/lifecycle/monitor.hpp"

#include "monitor/engine/cycle.hpp"
#include "monitor/engine/node.hpp"
#include "monitor/exact/apf.hpp"
#include "monitor/exact/time_scale.hpp"
#include "monitor/intervals/elem.hpp"
#include "monitor/lifecycle/config.hpp"
#include "monitor/lifecycle/pending.hpp"
#include "monitor/report/render.hpp"
#include "monitor/report/report.hpp"
#include "monitor/spec/declarations.hpp"
#include "monitor/spec/library.hpp"
#include "monitor/spec/parse.hpp"
#include "monitor/stream/html.hpp"
#include "monitor/stream/report_stream.hpp"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pelidor {
namespace {

using step_op = double (*)(double date);
using closure_op = void (*)();
using set_proposition_op = void (*)(int32_t index, int32_t value);
using set_signal_op = void (*)(int32_t index, const double* value);

double monitor_idle_step(double date);
double monitor_first_observation(double date);
double monitor_regular_step(double date);
void monitor_close_run();
void detect_hazards();

void no_closure() {}
void no_set_proposition(int32_t, int32_t) {}
void no_set_signal(int32_t, const double*) {}

void store_proposition(int32_t index, int32_t value) {
    engine.propositions[index] = value;
}
void store_signal(int32_t index, const double* value) {
    std::memcpy(&engine.signals[index], value, sizeof(double));
}

// Module-wide monitor state.
struct MonitorState {
    uint32_t status = 0;              // bits of the last monitor_init
    bool running = false;             // steps evaluate and write the reports
    bool first_init_done = false;     // pools and library exist
    bool stop_requested = false;      // an internal failure asked to stop the run
    step_op step = monitor_idle_step; // what monitor_step does
    closure_op closure = no_closure;  // what monitor_closure does
    set_proposition_op set_proposition = no_set_proposition;
    set_signal_op set_signal = no_set_signal;
    int32_t proposition_count = 0;              // P
    int32_t signal_count = 0;                   // S
    int32_t hazard_count = 0;                   // H
    double* verdicts = nullptr;                 // H doubles; kept until the next initialisation
    std::vector<std::string> proposition_names; // by input index; empty: no name reads it
    std::vector<std::string> signal_names;
    DeclaredModel declared; // of the last successful initialisation
    monitor_observer_fn observer = nullptr;
    void* observer_user = nullptr;
    monitor_step_observer_fn step_observer = nullptr;
    void* step_observer_user = nullptr;
    RunState run_state = RunState::none;
    RunEnd end = RunEnd::none;
    int64_t observations = 0; // detection passes of the run
    Apf* last_date = nullptr; // counted; the date of the last detection pass
    std::string incomplete;   // why the caller stopped the run early; empty: it did not
};
MonitorState state;

// ---- Failure paths ----------------------------------------------------------------------------

// Releases the run's structures: node graph, lists, input tables and dates.
void release_run() {
    engine_teardown();
    config_release_numbers();
    ReportContext& ctx = report_context();
    ctx.start_date = ctx.stop_date = nullptr;
}

void end_run(RunEnd reason);

// Stops the run outside the normal end (an initialisation error, an internal failure): the
// graph is released and the report closed.
void stop_run_now() {
    end_run(RunEnd::failure);
}

// Failures reported from inside the engine (a construction, engine_prepare, an evaluator, the
// pools) are written at once, but the run is stopped only at the next safe point of the entry
// point that called into the engine: tearing the graph down under a running walk would free
// the node it works on.
void request_stop() {
    if (state.running) state.stop_requested = true;
}

void on_internal_failure(const char* message) {
    report_write(message);
    request_stop();
}

void on_engine_failure(const char* message, EngineFailure failure) {
    report_write(message);
    if (failure == FAILURE_STOP_MONITOR) request_stop();
}

// True (and the run stopped) when a failure asked for it.
bool stopped_on_request() {
    if (!state.stop_requested) return false;
    stop_run_now();
    return true;
}

// ---- Observer -----------------------------------------------------------------------------------

void notify(int32_t position) {
    if (!state.observer) return;
    const HazardEntry& h = report_context().hazards[position];
    HazardReport r{};
    r.position = position;
    r.name = h.name.c_str();
    r.description = h.description.empty() ? nullptr : h.description.c_str();
    r.detected = h.detected;
    const FormulaNode& n = evaluated(*h.node);
    if (h.detected && n.result.first) {
        r.first_occurrence = n.result.first->lower;
        r.detection_date = h.detection_date ? h.detection_date : engine.current_date;
        r.detected_at_end = h.detected_at_end;
    }
    r.calculus_interval = n.ci;
    r.result = &n.result;
    r.pending = h.pending;
    r.pending_from = h.pending_from;
    r.pending_from_closed = h.pending_from_closed;
    if (n.known && !elem_is_empty(*n.known)) {
        r.decided_until = n.known->upper;
        r.decided_closed = n.known->upper_closed != 0;
    }
    state.observer(r, state.observer_user);
}

// ---- Hazard state -------------------------------------------------------------------------------
// A hazard's state is its entry in the hazard table; these are the only places that change it.
// The verdict array (the block's output) and the engine's active set follow from here.

// Hazard k held at `date` (borrowed for the call): summary row, verdict, detection section, out
// of the active set, observer.
void mark_detected(int32_t k, const Apf* date, bool at_end) {
    HazardEntry& h = report_context().hazards[k];
    write_summary_row(k, STATUS_DETECTED);
    state.verdicts[k] = 1.0;
    h.detected = true;
    h.detection_date = date;
    h.detected_at_end = at_end;
    write_detection_section(k);
    engine_hazard_detected(k);
    notify(k);
    h.detection_date = nullptr; // the date is not kept beyond the detection
}

// Hazard k could not be decided on the dates the run saw, from `from` on (borrowed until the
// run's release).
void mark_pending(int32_t k, const Apf* from, bool from_closed) {
    HazardEntry& h = report_context().hazards[k];
    h.pending = true;
    h.pending_from = from;
    h.pending_from_closed = from_closed;
}

// ---- Ending a run -------------------------------------------------------------------------------

void write_end_trailer() {
    std::string trailer;
    for (int i = 0; i < 27; ++i) trailer += "<BR>";
    trailer += "End.";
    report_write(trailer.c_str());
}

// A run that closes reads every hazard it has not detected on the dates after its decided
// span, up to the last date: one that held on data already seen is detected at the last date,
// one that could not be decided is pending (see pending.hpp).
void read_undecided_tails() {
    if (!state.last_date) return;
    ReportContext& ctx = report_context();
    std::vector<const FormulaNode*> extended; // nodes whose list got the spans already
    for (int32_t k = 0; k < static_cast<int32_t>(ctx.hazards.size()); ++k) {
        HazardEntry& h = ctx.hazards[k];
        if (h.detected || !h.node) continue;
        FormulaNode& n = evaluated(*h.node);
        const bool seen = std::find(extended.begin(), extended.end(), &n) != extended.end();
        TailReading t = seen && n.result.first ? TailReading{} : read_tail(n, state.last_date);
        if (seen && n.result.first) t.verdict = TailReading::holds;
        if (t.verdict == TailReading::pending) {
            mark_pending(k, t.pending_from, t.pending_from_closed);
            continue;
        }
        if (t.verdict != TailReading::holds) continue;
        if (!seen) {
            for (const DateSpan& s : t.true_spans) {
                Elem e{};
                e.lower_state = s.lower_closed ? LOWER_CLOSED : LOWER_OPEN;
                e.upper_closed = s.upper_closed ? 1 : 0;
                e.lower = const_cast<Apf*>(s.lower);
                e.upper = const_cast<Apf*>(s.upper);
                elem_list_append_copy(n.result, e);
            }
            extended.push_back(&n);
        }
        mark_detected(k, state.last_date, true);
    }
}

// The one way a run ends: the closing text the reason calls for, the verdicts of the hazards
// left undetected, then the graph released, the reports closed and (except after a failure)
// the summary closed and the dated copies made.
void end_run(RunEnd reason) {
    if (!state.running) return;
    if (!state.incomplete.empty() && reason != RunEnd::replaced && reason != RunEnd::failure)
        write_incomplete_notice(state.incomplete);
    switch (reason) {
    case RunEnd::all_detected:
        write_end_trailer();
        break;
    case RunEnd::before_start:
        report_write("\n<BR>\n<BR><FONT color=\"red\" size=\"+1\"><B>No verdicts ! Pelidor closure "
                     "function has been called before the start date !</B></FONT>\n<BR>\n<BR>");
        break;
    case RunEnd::stop_date:
    case RunEnd::closure:
    case RunEnd::invalid_date: {
        read_undecided_tails();
        write_closing_part();
        const ReportContext& ctx = report_context();
        for (int32_t k = 0; k < static_cast<int32_t>(ctx.hazards.size()); ++k) {
            if (!ctx.hazards[k].detected) notify(k);
        }
        break;
    }
    case RunEnd::none:
    case RunEnd::failure:
    case RunEnd::replaced:
        break;
    }
    if (state.step_observer) state.step_observer(true, state.step_observer_user);
    state.running = false;
    state.stop_requested = false;
    state.end = reason;
    state.run_state = RunState::stopped;
    for (HazardEntry& h : report_context().hazards) h.pending_from = nullptr; // released below
    if (state.last_date) apf_release(state.last_date);
    state.last_date = nullptr;
    release_run();
    report_stream_close();
    if (reason != RunEnd::failure) close_summary_and_copy();
}

// ---- Steps --------------------------------------------------------------------------------------

double monitor_idle_step(double) {
    return 0.0;
}

// Called with the exact date of the first observation at or after the start date.
double monitor_first_observation(double date) {
    if (!state.running) return 1.0;
    Apf* d = apf_from_double(date);
    const ConfigSettings& cfg = config_settings();
    if (cfg.start_date && apf_compare(d, cfg.start_date) == APF_LESS) return 0.0;

    if (time_setting().decimal) {
        // The date handed over is whole ticks of the front end's reading, also in fixed-step mode.
        char text[DECIMAL_TEXT_MAX];
        const TimeScale& setting = time_setting();
        decimal_tick_text(static_cast<int64_t>(date), setting.tick_exponent, &setting.origin, text);
        report_printf("<BR>\n<BR>\nDate of the first observation : %s<BR>\n", text);
    } else {
        report_printf("<BR>\n<BR>\nDate of the first observation : %g<BR>\n", date);
    }
    Apf* origin = d;
    if (cfg.fixed_step) {
        report_write(
            "<BR>\n<BR>\nFixed Step Mode! This observation is taken as the zero step.<BR>\n");
        origin = apf_zero;
    }
    engine_set_origin(origin);
    // The run is running from this observation on: a stop date reached by this very pass
    // closes it with verdicts.
    state.step = monitor_regular_step;
    detect_hazards();
    if (cfg.fixed_step && state.running) engine_next_step();
    return 0.0;
}

double monitor_regular_step(double date) {
    if (!state.running) return 1.0;
    const ConfigSettings& cfg = config_settings();
    if (cfg.fixed_step) {
        detect_hazards();
        if (state.running) engine_next_step();
        return 0.0;
    }
    Apf* d = apf_from_double(date);
    if (apf_compare(d, engine.current_date) != APF_GREATER) {
        report_write("\n<BR>\n<BR>");
        report_printf(
            "<FONT color=\"red\">Invalid date (%s is not strictly greater than %s).</FONT>",
            time_date_text(date).text, time_date_text(apf_to_double(engine.current_date)).text);
        report_write("\n<BR>\n<BR>Pelidor stopped !!");
        end_run(RunEnd::invalid_date);
        return 1.0;
    }
    engine_advance_to(d);
    detect_hazards();
    return 0.0;
}

// The detection pass: one evaluation cycle, then every hazard position whose result list
// became non-empty is reported, given its verdict and taken out of the active set.
void detect_hazards() {
    if (!state.running) return;
    state.run_state = RunState::running;
    ++state.observations;
    apf_assign(state.last_date, engine.current_date);
    evaluation_cycle();
    if (stopped_on_request()) return;

    ReportContext& ctx = report_context();
    const int32_t count = static_cast<int32_t>(ctx.hazards.size());
    for (int32_t k = 0; k < count; ++k) {
        HazardEntry& h = ctx.hazards[k];
        if (h.detected || !evaluated(*h.node).result.first) continue;
        mark_detected(k, engine.current_date, false);
    }
    // Before the step's trimming: the formula trace sees every interval at least once.
    if (state.step_observer) state.step_observer(false, state.step_observer_user);
    engine_end_step();
    if (stopped_on_request()) return;

    if (engine.pending_hazards <= 0) {
        end_run(RunEnd::all_detected);
        return;
    }
    const ConfigSettings& cfg = config_settings();
    if (cfg.stop_date && apf_compare(engine.current_date, cfg.stop_date) != APF_LESS) {
        end_run(RunEnd::stop_date);
    }
}

void monitor_close_run() {
    end_run(state.step == monitor_first_observation ? RunEnd::before_start : RunEnd::closure);
}

// ---- Initialisation helpers ---------------------------------------------------------------------

void fill_report_context(int solver_variable_step) {
    const ConfigSettings& cfg = config_settings();
    ReportContext& ctx = report_context();
    ctx.specification_path = cfg.specification_path;
    ctx.report_name = cfg.report_name;
    ctx.summary_path = cfg.summary_path;
    ctx.full_report_path = cfg.full_report_path;
    ctx.image_reference = installation_data().image_reference;
    ctx.garbage = cfg.garbage;
    ctx.verbose = cfg.verbose;
    ctx.fixed_step = cfg.fixed_step;
    ctx.compact_mode = cfg.compact_mode;
    ctx.solver_variable_step = solver_variable_step;
    ctx.start_date = cfg.start_date;
    ctx.stop_date = cfg.stop_date;
    ctx.start_text = cfg.start_text;
    ctx.stop_text = cfg.stop_text;
    ctx.listing_counter = 0;
}

// ---- Initialisation steps ---------------------------------------------------------------------

// The host prepared the model again without terminating it: the open run's files are closed
// before files of the same names are opened again.
void close_previous_run() {
    end_run(RunEnd::replaced);
}

// Numeric locale "C", a cleared status word, idle entry points and no open stream.
void reset_entry_points() {
    std::setlocale(LC_NUMERIC, "C");
    state.status = 0;
    state.run_state = RunState::inactive;
    state.end = RunEnd::none;
    state.observations = 0;
    state.incomplete.clear();
    state.declared = DeclaredModel{};
    config_clear_specification_path();
    state.step = monitor_idle_step;
    state.closure = no_closure;
    state.set_proposition = no_set_proposition;
    state.set_signal = no_set_signal;
    state.stop_requested = false;
    report_stream_close();
    summary_forget();
    report_failures_reset(); // the failures of this run's files only
    report_context().listing_counter = 0;
    report_context().hazards.clear();
    set_time_scale(TimeScale{});
}

bool find_installation() {
    if (find_installation_folder()) return true;
    state.status |= MONITOR_NO_INSTALLATION_FOLDER;
    report_stream_close();
    return false;
}

// Pools, library and printers are made once per process and reused by every run.
void create_process_structures() {
    if (!state.first_init_done) {
        elem_pools_init();
        lib_create();
        report_install_printers();
        state.first_init_done = true;
    }
    set_internal_failure_handler(on_internal_failure);
    set_engine_failure_handler(on_engine_failure);
}

void open_run() {
    state.step = monitor_first_observation;
    state.closure = monitor_close_run;
    state.proposition_count = state.signal_count = 0;
    state.proposition_names.clear();
    state.signal_names.clear();
    engine_begin_run();
    state.running = true;
}

uint32_t fail_without_name() {
    open_error_log();
    report_write("\n<BR>\n<BR>No configuration name transmitted to the initialization call !");
    report_stream_close();
    state.running = false;
    state.status |= MONITOR_NO_NAME;
    return state.status;
}

// The front end's reading of time for this run. Fixed-step runs count steps: their bounds and
// report dates stay numbers of steps.
void use_time_reading(const ConfigSettings& cfg) {
    TimeScale reading = time_setting();
    if (cfg.fixed_step) reading.decimal = false;
    set_time_scale(reading);
}

bool read_run_configuration(const char* configuration_name, int solver_variable_step) {
    if (!read_configuration(configuration_name, state.status)) {
        open_error_log();
        fill_report_context(solver_variable_step);
        write_report_header(report_out());
        report_printf("\n<BR>\n<BR>No \"pelidor.conf\" file found or no definition found for %s",
                      html_text(configuration_name).c_str());
        if (!configuration_problem().empty()) report_write(configuration_problem().c_str());
        report_stream_close();
        state.running = false;
        state.status |= MONITOR_NO_CONFIGURATION;
        return false;
    }
    const ConfigSettings& cfg = config_settings();
    fill_report_context(solver_variable_step);
    use_time_reading(cfg);
    engine.garbage = cfg.garbage ? 1 : 0;
    // A verbose listing shows each sub-formula's list as its own readers trimmed it.
    engine.sharing = cfg.verbose && cfg.garbage ? 0 : 1;
    engine.compact_mode = cfg.compact_mode;
    engine.sampling_period = cfg.sampling_period ? apf_to_double(cfg.sampling_period) : 0.0;
    return true;
}

void open_full_report(const char* configuration_name) {
    report_stream_open(config_settings().full_report_path);
    write_report_header(report_out());
    report_printf("\n<BR>\n<BR>Model Name : %s", html_text(configuration_name).c_str());
}

// The parser writes its own messages into the full report.
ParseOutcome parse_run_specification() {
    ParseOptions options;
    return parse_specification(config_settings().specification_path.c_str(), options);
}

// An initialisation error after the run opened: the run is stopped and released.
uint32_t fail_and_stop(uint32_t bits) {
    state.status |= bits;
    stop_run_now();
    state.run_state = RunState::inactive;
    state.end = RunEnd::none;
    return state.status;
}

uint32_t fail_without_inputs() {
    report_write(" \n<BR>\n<BR>Fatal error : at least one proposition or one signal should be "
                 "declared !!\n<BR>\n<BR>");
    return fail_and_stop(MONITOR_NO_INPUTS);
}

// The configuration record the declarations come from.
void set_record(DeclaredModel& d) {
    const ConfigSettings& cfg = config_settings();
    d.fixed_step = cfg.fixed_step;
    d.configuration_path = cfg.configuration_path;
    d.record_line = cfg.record_line;
    d.record_fields = cfg.record_fields;
}

DeclaredModel declared_model(const ParseOutcome& parsed) {
    DeclaredModel d;
    d.proposition_count = parsed.proposition_count;
    d.signal_count = parsed.signal_count;
    d.inputs = parsed.inputs;
    for (const HazardDeclaration& h : parsed.hazards) d.hazard_names.push_back(h.name);
    d.specification_path = config_settings().specification_path;
    set_record(d);
    return d;
}

// Publishes P, S and H, a fresh verdict array, the input names and the hazard positions.
void publish_declarations(ParseOutcome parsed) {
    state.declared = declared_model(parsed);
    state.proposition_count = parsed.proposition_count;
    state.signal_count = parsed.signal_count;
    state.proposition_names.assign(static_cast<size_t>(state.proposition_count), std::string());
    state.signal_names.assign(static_cast<size_t>(state.signal_count), std::string());
    for (const DeclaredInput& in : parsed.inputs) {
        auto& names = in.signal ? state.signal_names : state.proposition_names;
        const auto index = static_cast<size_t>(in.index);
        if (index < names.size() && names[index].empty())
            names[index] = in.event ? in.name + "^" : in.name;
    }
    std::vector<HazardEntry> hazards;
    for (const HazardDeclaration& d : parsed.hazards) {
        // Every hazard is judged on a result list it keeps, also in compact mode.
        d.node->list_required = 1;
        hazards.push_back(HazardEntry{d.node, d.name, d.description, false});
    }
    state.hazard_count = static_cast<int32_t>(hazards.size());
    std::free(state.verdicts);
    state.verdicts = static_cast<double*>(
        std::calloc(static_cast<size_t>(state.hazard_count) + 1, sizeof(double)));
    report_context().hazards = std::move(hazards);
}

// Pools for every node width, the active hazard set and the input tables.
bool prepare_evaluation() {
    if (!engine_prepare(config_settings().start_date) || state.stop_requested) return false;
    if (state.proposition_count > 0) state.set_proposition = store_proposition;
    if (state.signal_count > 0) state.set_signal = store_signal;
    return true;
}

} // namespace

// ---- Queries and observer -----------------------------------------------------------------------

const char* monitor_proposition_name(int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= state.proposition_names.size()) return nullptr;
    const std::string& s = state.proposition_names[static_cast<size_t>(index)];
    return s.empty() ? nullptr : s.c_str();
}

const char* monitor_signal_name(int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= state.signal_names.size()) return nullptr;
    const std::string& s = state.signal_names[static_cast<size_t>(index)];
    return s.empty() ? nullptr : s.c_str();
}

void monitor_set_observer(monitor_observer_fn fn, void* user) {
    state.observer = fn;
    state.observer_user = fn ? user : nullptr;
}

void monitor_set_step_observer(monitor_step_observer_fn fn, void* user) {
    state.step_observer = fn;
    state.step_observer_user = fn ? user : nullptr;
}

bool monitor_running() {
    return state.running;
}

uint32_t monitor_declare(const char* configuration_name, DeclaredModel& out) {
    out = DeclaredModel{};
    time_clear_refusal();
    if (state.running || engine.all_nodes || engine.prepared) {
        out.status = MONITOR_PARSE_FAILED;
        return out.status;
    }
    if (!configuration_name) {
        out.status = MONITOR_NO_NAME;
        return out.status;
    }
    // Undefined or unusable installation folder: the lookup would write the error log.
    const char* folder = std::getenv(INSTALLATION_VARIABLE);
    if (!folder || std::strcmp(folder, "(null)") == 0 || std::strlen(folder) > PATH_MAX_CHARS ||
        !find_installation_folder()) {
        out.status = MONITOR_NO_INSTALLATION_FOLDER;
        return out.status;
    }
    elem_pools_init();
    if (!read_configuration(configuration_name, out.status)) {
        out.status |= MONITOR_NO_CONFIGURATION;
        out.time_refusal = time_last_refusal();
        return out.status;
    }
    const std::string path = config_settings().specification_path;
    DeclaredModel record;
    set_record(record);
    use_time_reading(config_settings());
    config_release_numbers();

    // Messages and echoes go nowhere: the run that follows writes them into its report.
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (!sink) {
        out.status = MONITOR_PARSE_FAILED;
        return out.status;
    }
    ParseOptions options;
    options.messages = sink;
    options.diagnostics = nullptr;
    ParseOutcome parsed = parse_specification(path.c_str(), options);
    std::fclose(sink);
    engine_teardown();
    if (!parsed.ok) {
        out.status = MONITOR_PARSE_FAILED;
    } else if (parsed.proposition_count + parsed.signal_count == 0) {
        out.status = MONITOR_NO_INPUTS;
    } else {
        out = declared_model(parsed);
    }
    out.specification_path = path;
    out.time_refusal = time_last_refusal();
    out.fixed_step = record.fixed_step;
    out.configuration_path = record.configuration_path;
    out.record_line = record.record_line;
    out.record_fields = record.record_fields;
    return out.status;
}

bool monitor_set_time_setting(int32_t decimal, int32_t tick_exponent, const char* origin) {
    TimeScale setting;
    if (decimal) {
        if (tick_exponent < TICK_EXPONENT_MIN || tick_exponent > TICK_EXPONENT_MAX) return false;
        if (!origin || decimal_parse(origin, setting.origin) != DecimalStatus::ok ||
            !decimal_origin_fits(setting.origin, tick_exponent))
            return false;
        setting.decimal = true;
        setting.tick_exponent = tick_exponent;
    }
    set_time_setting(setting);
    return true;
}

const DeclaredModel& monitor_declarations() {
    return state.declared;
}

RunState monitor_run_state() {
    return state.run_state;
}

RunEnd monitor_end_reason() {
    return state.end;
}

int64_t monitor_observations() {
    return state.observations;
}

void monitor_mark_incomplete(const char* reason) {
    state.incomplete = reason && *reason ? reason : "stopped before the end of its input";
}

bool monitor_incomplete() {
    return !state.incomplete.empty();
}

} // namespace pelidor

using namespace pelidor;

extern "C" {

uint32_t monitor_init(const char* configuration_name, int solver_variable_step) {
    close_previous_run();
    reset_entry_points();
    if (!find_installation()) return state.status;
    create_process_structures();
    open_run();
    if (!configuration_name) return fail_without_name();
    if (!read_run_configuration(configuration_name, solver_variable_step)) return state.status;
    open_full_report(configuration_name);
    ParseOutcome parsed = parse_run_specification();
    if (!parsed.ok) return fail_and_stop(MONITOR_PARSE_FAILED);
    if (parsed.proposition_count + parsed.signal_count == 0) return fail_without_inputs();
    publish_declarations(std::move(parsed));
    write_preamble();
    if (!prepare_evaluation()) return fail_and_stop(MONITOR_PARSE_FAILED);
    open_summary();
    write_alias_description_file();
    state.run_state = RunState::waiting;
    return state.status;
}

void monitor_set_proposition(int32_t index, int32_t value) {
    if (state.running) state.set_proposition(index, value);
}

void monitor_set_signal(int32_t index, const double* value) {
    if (state.running) state.set_signal(index, value);
}

double monitor_step(double date) {
    const bool was_running = state.running;
    double result = state.step(date);
    stopped_on_request();
    // A failure that stopped the run during this very step is told at once, as a rejected date is.
    if (was_running && !state.running && state.end == RunEnd::failure) result = 1.0;
    return result;
}

void monitor_closure(void) {
    state.closure();
}

int32_t monitor_proposition_count(void) {
    return state.proposition_count;
}
int32_t monitor_signal_count(void) {
    return state.signal_count;
}
int32_t monitor_hazard_count(void) {
    return state.hazard_count;
}
const double* monitor_verdicts(void) {
    return state.verdicts;
}

} // extern "C"
