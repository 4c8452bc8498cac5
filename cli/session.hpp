// An in-process run of the PELIDOR block module for front ends that hand over the steps
// themselves (the Python package, live feeds): the module is loaded through the simulation host
// and driven as `pelidor run` drives it (size initialisation, one outputs call per row,
// termination), and every verdict arrives through the query table's observer.
// The monitor keeps its state for the whole process, so one session is open per process at a
// time; the hosting model of each configuration name is kept for the process and reused.
#pragma once

#include "cli/dates.hpp"
#include "cli/run.hpp"
#include "monitor/block/pelidor_query.h"
#include "trace/reader.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelidor::host {
class Model;
}

namespace pelidor::cli {

struct SessionOptions {
    std::string model;                // configuration (model) name
    std::string block_module;         // path of PELIDOR.so; empty: the default search
    bool variable_step = true;        // solver of the host's model
    DateReading dates;                // how dates and time bounds are read
    bool show_monitor_output = false; // the monitor's console output goes to stderr, else nowhere
};

// How a session failed, in the program's exit statuses: EXIT_USAGE (bad input, refused date or
// time bound), EXIT_INIT_FAILED (the module could not be loaded or the monitor not started).
struct SessionError {
    int status = 0;
    std::string message;
};

class Session {
public:
    Session() = default;
    ~Session(); // closes an open run
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Loads the module and reads the model's declarations without starting a run. False when
    // another session is open, the module cannot be loaded, or the model cannot be declared
    // (declare_status() then holds the status bits).
    bool open(const SessionOptions& options, SessionError& error);
    uint32_t declare_status() const { return declare_status_; }
    const std::string& specification_path() const { return specification_path_; }
    // The block's inputs by element (1 + position), event propositions with their "^".
    const trace::InputNames& inputs() const { return inputs_; }
    const std::vector<std::string>& hazard_names() const { return hazard_names_; }
    std::size_t input_width() const { return inputs_.propositions.size() + inputs_.signals.size(); }

    // Starts the run; the first date as written is the origin of the decimal reading.
    bool start(std::string_view first_date, SessionError& error);
    bool started() const { return started_; }

    // One row: its date (text as written, and the double of it) and input_width() values. False
    // with the reason (no place: the caller names the row) when the date is refused or the
    // simulation fails; the run is then still open. Positions of the hazards this step detected
    // are in detected_now() (allocation-free in steady state).
    bool step(std::string_view date_text, double date_value, const double* inputs, bool minor,
              std::string& why);
    const std::vector<int32_t>& detected_now() const { return detected_now_; }
    long steps() const { return result_.steps; }

    // Drives the whole of an opened trace: binds it, starts the run on its first row, and
    // steps every row. False with the message (naming the file and line) on a refused row or
    // trace; the run stays open for close().
    bool run_trace(trace::TraceReader& trace, SessionError& error);

    // Ends the run by termination (a non-empty reason first marks it incomplete); every verdict
    // not sent yet arrives. Safe to call twice. The session can then not be stepped again.
    void close(const std::string& incomplete_reason = {});

    const RunResult& result() const { return result_; }
    const PelidorRunStatus& run_status() const { return status_; }
    // Files of the run not written whole, as "path: reason".
    const std::vector<std::string>& unwritten() const { return unwritten_; }
    const PelidorQuery* query() const { return query_; }

    // Parses a specification file with the module's own parser; the messages go to `lines`.
    static bool check(const std::string& path, const std::string& block_module,
                      std::vector<std::string>& lines, SessionError& error);

    // Diverts the monitor's console output (nested; step() does it for each step, a caller
    // driving many steps does it once around them).
    void mute();
    void unmute();

private:
    friend void session_observe(const PelidorVerdict* r, void* user);

    SessionOptions options_;
    host::Model* model_ = nullptr; // kept for the process (see the .cpp)
    int block_ = -1;
    const PelidorQuery* query_ = nullptr;
    PelidorTimeReading reading_{};
    uint32_t declare_status_ = 0;
    std::string specification_path_;
    trace::InputNames inputs_;
    std::vector<std::string> hazard_names_;
    bool open_ = false, started_ = false, closed_ = false;
    bool have_major_ = false;
    double last_major_ = 0.0;
    std::string last_major_text_;
    RunResult result_;
    std::vector<int32_t> detected_now_;
    PelidorRunStatus status_{};
    std::vector<std::string> unwritten_;
    int saved_stdout_ = -1, quiet_fd_ = -1; // the monitor's console output is diverted
    int mute_depth_ = 0;
};

} // namespace pelidor::cli
