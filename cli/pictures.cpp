/*
 * Feeds a run's steps into its record and, once the run is over, turns that record into a timeline
 * page and a waveform dump. pictures_begin lays out the input names and kinds, then registers
 * on_step with the record as its user pointer, so what the module reports lands in the record that
 * pictures_write later reads. The record is passed as a bare pointer and has to stay alive and in
 * place while steps can still arrive. When neither output is requested, no observer is registered
 * and the steps go unrecorded.
 */
#include "cli/pictures.hpp"

#include "cli/timeline.hpp"
#include "cli/vcd_writer.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

namespace pelidor::cli {
namespace {

// An empty timeline option still counts as wanted, because it selects the default path; only "-"
// turns the page off.
bool wanted(const RunOptions& o) {
    return o.timeline != "-" || !o.vcd.empty();
}

void on_step(const PelidorStep* s, void* user) {
    static_cast<RunRecord*>(user)->step(*s);
}

bool has_trace(const PelidorQuery& q) {
    // The size comes first: a struct too short to hold this member is rejected before the member
    // is read.
    return q.size >= offsetof(PelidorQuery, set_step_observer) + sizeof q.set_step_observer &&
           q.set_step_observer != nullptr;
}

// The record dates the passes without a record itself: most steps then cost no call.
bool has_sparse_trace(const PelidorQuery& q) {
    return q.size >= offsetof(PelidorQuery, set_sparse_step_observer) +
                         sizeof q.set_sparse_step_observer &&
           q.set_sparse_step_observer != nullptr;
}

} // namespace

bool pictures_begin(RunRecord& record, const PelidorQuery& query,
                    const PelidorDeclarations& declared, const RunOptions& options,
                    std::string& error) {
    if (!wanted(options)) return true;
    // Block input elements after the date: P propositions, then S signals.
    const auto P = static_cast<std::size_t>(declared.proposition_count);
    std::vector<std::string> names(P + static_cast<std::size_t>(declared.signal_count));
    std::vector<InputKind> kinds(names.size(), InputKind::proposition);
    for (int32_t i = 0; i < declared.input_count; ++i) {
        const PelidorInput& in = declared.inputs[i];
        const std::size_t at =
            static_cast<std::size_t>(in.index) + (in.kind == PELIDOR_INPUT_SIGNAL ? P : 0);
        // The sign is tested by itself because the addition wraps: signal index -1 with P = 2
        // would land on slot 1. A slot that already has a name keeps it, so the first named
        // declaration wins.
        if (in.index < 0 || at >= names.size() || !names[at].empty()) continue;
        names[at] = in.name ? in.name : "";
        kinds[at] = in.kind == PELIDOR_INPUT_SIGNAL ? InputKind::signal
                    : in.event                      ? InputKind::event
                                                    : InputKind::proposition;
    }
    record.set_inputs(names, kinds);
    if (!options.vcd.empty() && !record.keep_changes(error)) return false;
    // Only one observer is registered, the sparse one by preference, so no step reaches the record
    // twice.
    if (has_sparse_trace(query))
        query.set_sparse_step_observer(on_step, &record);
    else if (has_trace(query))
        query.set_step_observer(on_step, &record);
    return true;
}

void pictures_end(const PelidorQuery& query) {
    if (has_trace(query)) query.set_step_observer(nullptr, nullptr);
}

bool pictures_write(const RunRecord& record, const RunOptions& options, const RunResult& result,
                    std::vector<std::string>& listed, std::FILE* err) {
    if (options.timeline != "-") {
        const std::string path =
            options.timeline.empty() ? default_timeline_path(result.summary) : options.timeline;
        if (!write_timeline(path, options.model, record, result)) {
            std::fprintf(err, "pelidor: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        listed.push_back("timeline: " + path);
    }
    if (!options.vcd.empty()) {
        VcdSummary summary;
        std::string error;
        if (!write_vcd(options.vcd, options.model, record, summary, error)) {
            std::fprintf(err, "pelidor: %s\n", error.c_str());
            return false;
        }
        std::string line = "waveforms: " + options.vcd + " (time unit " + summary.scale.text();
        if (summary.rounded) line += ", " + std::to_string(summary.rounded) + " dates rounded";
        listed.push_back(line + ")");
    }
    return true;
}

} // namespace pelidor::cli
