// In-process runs of the block module (see session.hpp).
#include "cli/session.hpp"

#include "platform/host/host.hpp"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace pelidor::cli {
namespace {

// The monitor's state is process-wide: at most one session is open.
bool session_open = false;

// One hosting model per configuration name, solver and module, kept for the whole process: what
// the monitor keeps for the process (its pools) stays referenced by the loaded module, and a
// process that runs many traces loads the module once.
struct HostedBlock {
    // The path that find_block_module resolved, not the one the caller gave, so two ways of asking
    // for the same file can share one entry.
    std::string model, module;
    bool variable_step = true;
    host::Model* host = nullptr;
    int block = -1;
    const PelidorQuery* query = nullptr;
};

std::vector<HostedBlock>& hosted_blocks() {
    // Allocated and never deleted, so no destructor unloads the hosting models at exit and they
    // stay usable until the process ends.
    static auto* blocks = new std::vector<HostedBlock>;
    return *blocks;
}

// Finds or builds the entry for this name, resolved path and solver. The returned pointer goes
// into the vector and a later push_back may move the entries, so callers copy the fields out or
// finish with them before another lookup. Go by the pointer and not by error.status, which is also
// set on a first load that succeeds.
const HostedBlock* hosted_block(const std::string& model, const std::string& given_module,
                                bool variable_step, SessionError& error) {
    const std::string path = find_block_module(given_module);
    for (const HostedBlock& h : hosted_blocks()) {
        if (h.model == model && h.module == path && h.variable_step == variable_step) return &h;
    }
    error.status = EXIT_INIT_FAILED;
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) {
        error.message = "block module PELIDOR.so not found" + (path.empty() ? "" : ": " + path);
        return nullptr;
    }
    // Owned by hand: each failure below deletes it, after copying any message out of it. Once
    // pushed into the list it is never deleted.
    auto* m = new host::Model(model, variable_step ? host::SolverMode::variable_step
                                                   : host::SolverMode::fixed_step);
    HostedBlock h{model, path, variable_step, m, m->add_block(path, "PELIDOR"), nullptr};
    if (h.block < 0) {
        error.message = m->error();
        delete m;
        return nullptr;
    }
    auto entry = reinterpret_cast<pelidor_query_fn>(m->symbol(h.block, PELIDOR_QUERY_SYMBOL));
    h.query = entry ? entry() : nullptr;
    // The version must match exactly, but the size may be larger: a table with more entries at its
    // end still has those this program calls where it expects them.
    if (!h.query || h.query->version != PELIDOR_QUERY_VERSION ||
        h.query->size < sizeof(PelidorQuery)) {
        error.message = path + " is not a PELIDOR block module (no " + PELIDOR_QUERY_SYMBOL +
                        " entry of version " + std::to_string(PELIDOR_QUERY_VERSION) + ")";
        delete m;
        return nullptr;
    }
    m->feed_clock(h.block, 0);
    hosted_blocks().push_back(h);
    return &hosted_blocks().back();
}

void collect_line(const char* line, void* user) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(line);
}

bool file_exists(const char* path) {
    return path && *path && ::access(path, F_OK) == 0;
}

} // namespace

// The one channel verdicts arrive by.
void session_observe(const PelidorVerdict* r, void* user) {
    // The pointer is the session that start() registered; close() takes the observer away again,
    // so it is not used after the session has closed.
    auto& s = *static_cast<Session*>(user);
    if (r->position < 0) return;
    const auto k = static_cast<std::size_t>(r->position);
    // open() already made one slot per declared hazard. A position beyond them grows the list
    // instead of writing past it: with 3 slots, position 5 makes 6.
    if (k >= s.result_.verdicts.size()) s.result_.verdicts.resize(k + 1);
    Verdict& v = s.result_.verdicts[k];
    read_verdict(*r, v);
    // A detection made only at the end of the run belongs to no step, so it is kept in the verdict
    // but not reported as detected now.
    if (v.detected && !v.detected_at_end) s.detected_now_.push_back(r->position);
}

Session::~Session() {
    close();
}

// Nested: only the outermost pair moves the descriptor.
void Session::mute() {
    // The depth is counted even when there is no descriptor to divert to, so mute and unmute stay
    // paired either way.
    if (mute_depth_++ > 0 || saved_stdout_ < 0) return;
    // Text already buffered must leave through the old descriptor; without the flush it would come
    // out wherever descriptor 1 points next.
    std::fflush(stdout);
    ::dup2(quiet_fd_, 1);
}

void Session::unmute() {
    // An unmute too many stops at depth 0 instead of going negative. In run_trace the depth goes
    // 1, then 2 and back to 1 around each step, and only the last call reaches 0 and restores the
    // output.
    if (mute_depth_ == 0 || --mute_depth_ > 0 || saved_stdout_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_stdout_, 1);
}

bool Session::open(const SessionOptions& options, SessionError& error) {
    if (open_ || session_open) {
        error = {EXIT_INIT_FAILED,
                 "a monitor is already open in this process (one run at a time: close it "
                 "first)"};
        return false;
    }
    options_ = options;
    started_ = closed_ = have_major_ = false;
    unwritten_.clear();
    const HostedBlock* h =
        hosted_block(options.model, options.block_module, options.variable_step, error);
    if (!h) return false;
    model_ = h->host;
    block_ = h->block;
    query_ = h->query;
    // From here on every failure has to go through close(), which frees the process-wide slot and
    // the descriptors; otherwise no later session could open.
    session_open = open_ = true;

    saved_stdout_ = ::dup(1);
    quiet_fd_ = options.show_monitor_output ? ::dup(2) : ::open("/dev/null", O_WRONLY);
    // Diversion needs both descriptors. If either is missing both are dropped, and the run goes on
    // with its output not diverted.
    if (saved_stdout_ < 0 || quiet_fd_ < 0) {
        if (saved_stdout_ >= 0) ::close(saved_stdout_);
        if (quiet_fd_ >= 0) ::close(quiet_fd_);
        saved_stdout_ = quiet_fd_ = -1;
    }

    // The time bounds of the specification are checked in the reading of dates asked for; the
    // origin follows from the first date.
    reading_ = PelidorTimeReading{sizeof reading_, options_.dates.decimal ? 1 : 0,
                                  options_.dates.tick_exponent, "0"};
    if (query_->set_time_reading(&reading_) != 1) {
        error = {EXIT_INIT_FAILED, "the block module refused the reading of dates"};
        close();
        return false;
    }
    PelidorDeclarations declared;
    mute();
    declare_status_ = query_->declare(options_.model.c_str(), &declared);
    unmute();
    specification_path_ = declared.specification_path ? declared.specification_path : "";
    if (declare_status_ != 0) {
        error.status = EXIT_INIT_FAILED;
        error.message = "the monitor could not start:";
        for (const std::string& line : describe_status(declare_status_, options_.model))
            error.message += "\n  " + line;
        close();
        return false;
    }
    if (declared.time_refusal && *declared.time_refusal) {
        error = {EXIT_USAGE, declared.time_refusal};
        close();
        return false;
    }
    inputs_ = input_names(declared);
    hazard_names_.clear();
    for (int32_t k = 0; k < declared.hazard_count; ++k)
        hazard_names_.emplace_back(declared.hazard_names[k] ? declared.hazard_names[k] : "");
    result_ = RunResult{};
    result_.decimal_dates = options_.dates.decimal;
    result_.verdicts.resize(hazard_names_.size());
    // Named in advance, so a hazard that never sends a verdict still appears in the result under
    // its name.
    for (std::size_t k = 0; k < hazard_names_.size(); ++k)
        result_.verdicts[k].name = hazard_names_[k];
    // Room made once here; step() only clears the list, which keeps its capacity.
    detected_now_.reserve(hazard_names_.size() + 1);
    return true;
}

bool Session::start(std::string_view first_date, SessionError& error) {
    if (!open_ || started_ || closed_) {
        error = {EXIT_USAGE, closed_ ? "the run is closed" : "the session is not open"};
        return false;
    }
    std::string why;
    if (!set_date_origin(first_date, options_.dates, why)) {
        error = {EXIT_USAGE, why};
        return false;
    }
    // The origin text exists only once set_date_origin has accepted the first date, so the reading
    // sent by open() with origin "0" is sent again with the real one, before the model
    // initialises.
    reading_.origin = options_.dates.origin_text.c_str();
    query_->set_time_reading(&reading_);
    // Set before initialisation, so that a verdict sent during it is not lost.
    query_->set_observer(session_observe, this);
    mute();
    const bool initialised = model_->initialize();
    unmute();
    // Set before the result is looked at: close() terminates the model and collects the reports
    // only for a started run, and a failed initialisation needs that too.
    started_ = true;
    if (!initialised) {
        error = {EXIT_INIT_FAILED, "the model could not be initialised: " + model_->error()};
        close();
        return false;
    }
    query_->run_status(&status_);
    if (status_.init_status != 0) {
        error.status = EXIT_INIT_FAILED;
        error.message = "the monitor could not start:";
        for (const std::string& line : describe_status(status_.init_status, options_.model))
            error.message += "\n  " + line;
        close();
        return false;
    }
    // One element more than the declared inputs, for the date in element 0: 2 propositions and 1
    // signal need a width of 4.
    if (model_->input_width(block_, 0) != static_cast<int>(input_width() + 1)) {
        error = {EXIT_USAGE, "the block's input width does not match its declarations"};
        close();
        return false;
    }
    PelidorReportPaths paths;
    query_->report_paths(&paths);
    result_.full_report = paths.full_report;
    result_.summary = paths.summary;
    return true;
}

bool Session::step(std::string_view date_text, double date_value, const double* inputs, bool minor,
                   std::string& why) {
    // Cleared before any check, so a refused row does not show the detections of the row before.
    detected_now_.clear();
    if (!started_) {
        SessionError e;
        if (!start(date_text, e)) {
            why = e.message;
            return false;
        }
    }
    if (closed_) {
        why = "the run is closed";
        return false;
    }
    double date = date_value;
    // The value in date after this call, not date_value, is what the order check and the
    // simulation use.
    if (!date_ticks(date_text, date_value, options_.dates, date, why)) return false;
    if (minor && !options_.variable_step) {
        why = "a minor step needs the variable-step solver";
        return false;
    }
    if (!minor && options_.variable_step) {
        // Written as a negated comparison so that NaN is refused as well as an equal or earlier
        // date. Minor steps and fixed-step runs are not checked for order here.
        if (have_major_ && !(date > last_major_)) {
            why = "the date " + std::string(date_text) +
                  " does not increase (the step before has " + last_major_text_ + ")";
            return false;
        }
        // Recorded before the simulation runs, so a major row whose step then fails has used up
        // its date: the same date sent again is refused.
        have_major_ = true;
        last_major_ = date;
        last_major_text_.assign(date_text);
    }
    mute();
    const bool ok =
        model_->set_input_from(block_, 0, 1, inputs, input_width()) && model_->step(date, !minor);
    unmute();
    if (!ok) {
        why = "the simulation failed: " + model_->error();
        return false;
    }
    // Counted before the run status is read, so the row on which the monitor stops the run is
    // included.
    ++(minor ? result_.minor_steps : result_.steps);
    // A monitor that stops the run by itself leaves the rest of the trace unchecked.
    query_->run_status(&status_);
    // A stop for any other reason is not an error: the step still returns true.
    if (status_.state == PELIDOR_RUN_STOPPED && (status_.end_reason == PELIDOR_END_INVALID_DATE ||
                                                 status_.end_reason == PELIDOR_END_FAILURE)) {
        why = status_.end_reason == PELIDOR_END_INVALID_DATE
                  ? "the monitor stopped the run: time " + std::string(date_text) +
                        " is not after the date before as it reads them"
                  : "the monitor stopped the run on an internal failure (see the full report)";
        return false;
    }
    return true;
}

bool Session::run_trace(trace::TraceReader& trace, SessionError& error) {
    // Set in advance for every failure below; on success it stays set, so the return value is what
    // tells.
    error.status = EXIT_USAGE;
    if (!trace.bind(inputs_, options_.variable_step, error.message)) return false;
    std::vector<double> values(trace.width(), 0.0);
    bool minor = false;
    int got;
    std::string why;
    mute(); // once for the whole trace rather than at every step
    bool ok = true;
    // A positive result is a row, 0 the end of the trace and a negative one a read error, whose
    // message next() has already written. Element 0 of values is the date and the inputs follow
    // it.
    while ((got = trace.next(values.data(), minor, error.message)) > 0) {
        if (!step(trace.time_text(), values[0], values.data() + 1, minor, why)) {
            error.message = trace.name() + ":" + std::to_string(trace.line()) + ": " +
                            trace.time_place() + ": " + why;
            ok = false;
            break;
        }
    }
    unmute();
    return ok && got == 0;
}

void Session::close(const std::string& incomplete_reason) {
    if (!open_) return;
    if (started_ && !closed_) {
        // The mark has to come before terminate(), which ends the run and sends the remaining
        // verdicts. For the same reason the observer is removed only further down.
        if (!incomplete_reason.empty()) query_->mark_incomplete(incomplete_reason.c_str());
        mute();
        model_->terminate();
        unmute();
        query_->run_status(&status_);
        PelidorReportPaths paths;
        query_->report_paths(&paths);
        // The dated names are reported only when such a file exists on disk.
        if (file_exists(paths.dated_full_report))
            result_.dated_full_report = paths.dated_full_report;
        if (file_exists(paths.dated_summary)) result_.dated_summary = paths.dated_summary;
        PelidorFileFailures failures;
        query_->file_failures(&failures);
        for (int32_t i = 0; i < failures.count; ++i) {
            const PelidorFileFailure& f = failures.failures[i];
            unwritten_.push_back(std::string(f.path) + ": " + f.reason);
            // A file that was not written whole must not be offered as a result: its path is
            // cleared here and it stays listed in unwritten_ with the reason.
            for (std::string* p : {&result_.full_report, &result_.summary,
                                   &result_.dated_full_report, &result_.dated_summary})
                if (*p == f.path) p->clear();
        }
    }
    // Also set when the run never started; start() then refuses until open() resets the flag.
    closed_ = true;
    query_->set_observer(nullptr, nullptr);
    // A start that fails inside run_trace closes the session while the trace's own mute is still
    // in force. Forcing the depth to 1 makes this unmute restore the output before the saved
    // descriptor is closed, and run_trace's later unmute finds depth 0 and does nothing.
    if (mute_depth_ > 0) {
        mute_depth_ = 1;
        unmute();
    }
    if (saved_stdout_ >= 0) ::close(saved_stdout_);
    if (quiet_fd_ >= 0) ::close(quiet_fd_);
    saved_stdout_ = quiet_fd_ = -1;
    open_ = false;
    session_open = false;
}

bool Session::check(const std::string& path, const std::string& block_module,
                    std::vector<std::string>& lines, SessionError& error) {
    if (session_open) {
        error = {EXIT_INIT_FAILED, "a monitor is open in this process: close it first"};
        return false;
    }
    const HostedBlock* h = hosted_block("check", block_module, true, error);
    if (!h) return false;
    // The parser's library registration prints a listing: only the messages are kept.
    std::fflush(stdout);
    // There is no Session here to mute, so the output is diverted with a local pair of
    // descriptors, and again only if both could be had.
    const int saved = ::dup(1), quiet = ::open("/dev/null", O_WRONLY);
    if (saved >= 0 && quiet >= 0) ::dup2(quiet, 1);
    const bool ok = h->query->check(path.c_str(), collect_line, &lines) == 1;
    // Flushed while descriptor 1 is still diverted, or the buffered listing would appear after the
    // restore.
    std::fflush(stdout);
    if (saved >= 0 && quiet >= 0) ::dup2(saved, 1);
    if (saved >= 0) ::close(saved);
    if (quiet >= 0) ::close(quiet);
    // The message is left empty because the parser's own messages are already in lines.
    if (!ok) error = {EXIT_USAGE, {}};
    return ok;
}

} // namespace pelidor::cli
