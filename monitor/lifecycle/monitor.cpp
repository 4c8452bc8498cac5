// The monitor's entry points and step driver. One run at a time, all state module-wide: the
// four mutable operations (step, closure, the two setters) are rebound as the run moves from
// waiting for its start date to running to stopped. Every path that ends a run releases the
// node graph and closes the reports; the verdict array alone outlives the run so that the
// block keeps outputting the final verdicts until the next initialisation.
#include "monitor/lifecycle/monitor.hpp"

#include "monitor/engine/node.hpp"
#include "monitor/exact/apf.hpp"
#include "monitor/intervals/elem.hpp"
#include "monitor/lifecycle/config.hpp"
#include "monitor/report/render.hpp"
#include "monitor/report/report.hpp"
#include "monitor/report/report_stream.hpp"
#include "monitor/spec/declarations.hpp"
#include "monitor/spec/library.hpp"
#include "monitor/spec/parse.hpp"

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
    monitor_observer_fn observer = nullptr;
    void* observer_user = nullptr;
};
MonitorState state;

// ---- Failure paths ----------------------------------------------------------------------------

// Releases the run's structures: node graph, lists, input tables and dates.
void release_run() {
    engine_teardown();
    config_release_numbers();
    ReportContext& ctx = report_context();
    ctx.start_date = ctx.stop_date = ctx.current_date = nullptr;
}

// Stops the run outside the normal end (an initialisation error, an internal failure): the
// graph is released and the report closed.
void stop_run_now() {
    state.running = false;
    state.stop_requested = false;
    release_run();
    report_stream_close();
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
    if (h.detected && h.node->result.first) {
        r.first_occurrence = h.node->result.first->lower;
        r.detection_date = engine.current_date;
    }
    r.calculus_interval = h.node->ci;
    r.result = &h.node->result;
    state.observer(r, state.observer_user);
}

// ---- Ending a run -------------------------------------------------------------------------------

void write_end_trailer() {
    std::string trailer;
    for (int i = 0; i < 27; ++i) trailer += "<BR>";
    trailer += "End.";
    report_write(trailer.c_str());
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

    report_printf("<BR>\n<BR>\nDate of the first observation : %g<BR>\n", date);
    Apf* origin = d;
    if (cfg.fixed_step) {
        report_write(
            "<BR>\n<BR>\nFixed Step Mode! This observation is taken as the zero step.<BR>\n");
        origin = apf_zero;
    }
    if (engine.evaluation) {
        for (mitl_ldc_elem* c = engine.evaluation->first; c; c = c->next) {
            apf_assign(c->node->origin, origin);
        }
    }
    apf_assign(engine.current_date, origin);
    report_context().current_date = engine.current_date;

    detect_hazards();
    if (cfg.fixed_step && state.running) {
        apf_assign(engine.current_date, apf_add(engine.current_date, apf_one));
        report_context().current_date = engine.current_date;
    }
    state.step = monitor_regular_step;
    return 0.0;
}

double monitor_regular_step(double date) {
    if (!state.running) return 1.0;
    const ConfigSettings& cfg = config_settings();
    if (cfg.fixed_step) {
        detect_hazards();
        if (state.running) {
            apf_assign(engine.current_date, apf_add(engine.current_date, apf_one));
            report_context().current_date = engine.current_date;
        }
        return 0.0;
    }
    Apf* d = apf_from_double(date);
    if (apf_compare(d, engine.current_date) != APF_GREATER) {
        report_write("\n<BR>\n<BR>");
        report_printf(
            "<FONT color=\"red\">Invalid date (%g is not strictly greater than %g).</FONT>", date,
            apf_to_double(engine.current_date));
        report_write("\n<BR>\n<BR>Pelidor stopped !!");
        state.closure();
        return 1.0;
    }
    apf_assign(engine.current_date, d);
    report_context().current_date = engine.current_date;
    detect_hazards();
    return 0.0;
}

// The detection pass: one evaluation cycle, then every hazard position whose result list
// became non-empty is reported, given its verdict and taken out of the active set.
void detect_hazards() {
    if (!state.running) return;
    evaluation_cycle();
    if (stopped_on_request()) return;

    ReportContext& ctx = report_context();
    const int32_t count = static_cast<int32_t>(ctx.hazards.size());
    for (int32_t k = 0; k < count; ++k) {
        HazardEntry& h = ctx.hazards[k];
        if (h.detected || !h.node->result.first) continue;
        write_summary_row(k, STATUS_DETECTED);
        state.verdicts[k] = 1.0;
        h.detected = true;
        write_detection_section(k);
        remove_hazard(k);
        h.node->print->detected = 1;
        --engine.pending_hazards;
        notify(k);
    }

    trim_lists();
    if (engine.active_emptied) {
        compact_active_set();
        engine.active_emptied = 0;
    }
    apf_collect();
    if (stopped_on_request()) return;

    if (engine.pending_hazards <= 0) {
        write_end_trailer();
        report_stream_close();
        close_summary_and_copy();
        state.running = false;
        release_run();
        return;
    }
    const ConfigSettings& cfg = config_settings();
    if (cfg.stop_date && apf_compare(engine.current_date, cfg.stop_date) != APF_LESS) {
        state.closure();
    }
}

void monitor_close_run() {
    if (!state.running) return;
    if (state.step == monitor_first_observation) {
        report_write("\n<BR>\n<BR><FONT color=\"red\" size=\"+1\"><B>No verdicts ! Pelidor closure "
                     "function has been called before the start date !</B></FONT>\n<BR>\n<BR>");
        release_run();
        report_stream_close();
        close_summary_and_copy();
        state.running = false;
        return;
    }
    write_closing_part();
    const ReportContext& ctx = report_context();
    for (int32_t k = 0; k < static_cast<int32_t>(ctx.hazards.size()); ++k) {
        if (!ctx.hazards[k].detected) notify(k);
    }
    release_run();
    report_stream_close();
    close_summary_and_copy();
    state.running = false;
}

// ---- Initialisation helpers ---------------------------------------------------------------------

// Input names by index, read off the graph before any evaluator replaces itself.
void record_input_names() {
    state.proposition_names.assign(static_cast<size_t>(state.proposition_count), std::string());
    state.signal_names.assign(static_cast<size_t>(state.signal_count), std::string());
    if (!engine.all_nodes) return;
    for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next) {
        const FormulaNode& n = *c->node;
        if (n.kind != KIND_ATOM || !n.name || n.input_index < 0) continue;
        std::vector<std::string>* names = nullptr;
        if (n.eval == eval_proposition || n.eval == eval_event_proposition) {
            names = &state.proposition_names;
        } else if (n.eval == eval_signal) {
            names = &state.signal_names;
        }
        if (!names || static_cast<size_t>(n.input_index) >= names->size()) continue;
        std::string& slot = (*names)[static_cast<size_t>(n.input_index)];
        if (slot.empty()) slot = n.name;
    }
}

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
    ctx.current_date = nullptr;
    ctx.listing_counter = 0;
}

// One entry per hazard position, in declaration order.
std::vector<HazardEntry> collect_hazards() {
    std::vector<HazardEntry> out;
    for (const HazardDeclaration& d : parsed_hazards()) {
        out.push_back(HazardEntry{d.node, d.name, d.description, false});
    }
    parsed_hazards().clear();
    return out;
}

} // namespace

// ---- Queries and observer
// --------------------------------------------------------------------------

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

bool monitor_running() {
    return state.running;
}

} // namespace pelidor

using namespace pelidor;

extern "C" {

uint32_t monitor_init(const char* configuration_name, int solver_variable_step) {
    // A run still open (the host prepared the model again without terminating it): its files
    // are closed before files of the same names are opened again.
    if (state.running) {
        state.running = false;
        release_run();
        report_stream_close();
        close_summary_and_copy();
    }

    // 1-2.
    std::setlocale(LC_NUMERIC, "C");
    state.status = 0;
    config_clear_specification_path();
    state.step = monitor_idle_step;
    state.closure = no_closure;
    state.set_proposition = no_set_proposition;
    state.set_signal = no_set_signal;
    state.stop_requested = false;
    report_stream_close();
    summary_forget();
    report_context().listing_counter = 0;
    report_context().hazards.clear();

    // 3.
    if (!find_installation_folder()) {
        state.status |= MONITOR_NO_INSTALLATION_FOLDER;
        report_stream_close();
        return state.status;
    }

    // 4.
    if (!state.first_init_done) {
        elem_pools_init();
        lib_create();
        report_install_printers();
        state.first_init_done = true;
    }
    set_internal_failure_handler(on_internal_failure);
    set_engine_failure_handler(on_engine_failure);

    // 5.
    state.step = monitor_first_observation;
    state.closure = monitor_close_run;
    state.proposition_count = state.signal_count = 0;
    state.proposition_names.clear();
    state.signal_names.clear();
    engine_begin_run();
    state.running = true;

    // 6.
    if (!configuration_name) {
        open_error_log();
        report_write("\n<BR>\n<BR>No configuration name transmitted to the initialization call !");
        report_stream_close();
        state.running = false;
        state.status |= MONITOR_NO_NAME;
        return state.status;
    }

    // 7.
    if (!read_configuration(configuration_name, state.status)) {
        open_error_log();
        fill_report_context(solver_variable_step);
        write_report_header(report_out());
        report_printf("\n<BR>\n<BR>No \"pelidor.conf\" file found or no definition found for %s",
                      configuration_name);
        if (!configuration_problem().empty()) report_write(configuration_problem().c_str());
        report_stream_close();
        state.running = false;
        state.status |= MONITOR_NO_CONFIGURATION;
        return state.status;
    }
    const ConfigSettings& cfg = config_settings();
    fill_report_context(solver_variable_step);
    engine.garbage = cfg.garbage ? 1 : 0;
    engine.compact_mode = cfg.compact_mode;
    engine.sampling_period = cfg.sampling_period ? apf_to_double(cfg.sampling_period) : 0.0;

    // 8.
    report_stream_open(cfg.full_report_path);
    write_report_header(report_out());
    report_printf("\n<BR>\n<BR>Model Name : %s", configuration_name);

    // 9-11. The parser writes its own messages into the full report.
    ParseOptions parse_options;
    if (!parse_specification_file(cfg.specification_path.c_str(), parse_options) ||
        engine.parse_failed) {
        state.status |= MONITOR_PARSE_FAILED;
        stop_run_now();
        return state.status;
    }
    std::vector<HazardEntry> hazards = collect_hazards();
    // Every hazard is judged on a result list it keeps, also in compact mode.
    for (const HazardEntry& h : hazards) h.node->list_required = 1;

    // 12.
    state.proposition_count = engine.proposition_count;
    state.signal_count = engine.signal_count;
    if (state.proposition_count + state.signal_count == 0) {
        report_write(" \n<BR>\n<BR>Fatal error : at least one proposition or one signal should be "
                     "declared !!\n<BR>\n<BR>");
        stop_run_now();
        state.status |= MONITOR_NO_INPUTS;
        return state.status;
    }

    // 13.
    state.hazard_count = static_cast<int32_t>(hazards.size());
    std::free(state.verdicts);
    state.verdicts = static_cast<double*>(
        std::calloc(static_cast<size_t>(state.hazard_count) + 1, sizeof(double)));
    ReportContext& ctx = report_context();
    ctx.hazards = std::move(hazards);
    record_input_names();

    // 14.
    write_preamble();

    // 15.
    if (!engine_prepare(cfg.start_date) || state.stop_requested) {
        state.status |= MONITOR_PARSE_FAILED;
        stop_run_now();
        return state.status;
    }
    if (state.proposition_count > 0) state.set_proposition = store_proposition;
    if (state.signal_count > 0) state.set_signal = store_signal;
    ctx.current_date = engine.current_date;

    // 16.
    open_summary();
    write_alias_description_file();
    return state.status;
}

void monitor_set_proposition(int32_t index, int32_t value) {
    if (state.running) state.set_proposition(index, value);
}

void monitor_set_signal(int32_t index, const double* value) {
    if (state.running) state.set_signal(index, value);
}

double monitor_step(double date) {
    const double result = state.step(date);
    stopped_on_request();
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
