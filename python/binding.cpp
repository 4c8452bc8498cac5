// The extension module pelidor._pelidor: the in-process session of the block module
// (cli/session.hpp) for the Python package. It hands over plain values (texts, floats, tuples,
// dicts); the package turns them into its records. Long runs release the interpreter lock: the
// verdict observer only touches C++ state.
#include "cli/session.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pelidor;
using namespace pelidor::cli;

namespace {

// A failure with the program's exit status; raised as _pelidor.Failure(status, message).
struct Failure {
    // Reaches Python as the first element of the exception's args, the message as the second.
    int status;
    std::string message;
};

// Set once when the module is initialised and read by the exception translator; the reference is
// kept for the life of the process.
PyObject* failure_type = nullptr;

// Throws a C++ Failure that the translator registered at module initialisation turns into the
// Python exception, so callers need no return path after it.
[[noreturn]] void fail(int status, std::string message) {
    throw Failure{status, std::move(message)};
}

py::tuple bound(const Bound& b) {
    return py::make_tuple(b.value, b.hex);
}

// None for an empty interval, else four items with each bound a pair of its own: [0, 5) becomes
// ((0.0, hex), True, (5.0, hex), False).
py::object interval(const Interval& i) {
    if (i.empty) return py::none();
    return py::make_tuple(bound(i.lower), i.lower_closed, bound(i.upper), i.upper_closed);
}

// Any reason without a case of its own, including a run that has not ended, reads "none".
const char* end_name(int32_t reason) {
    switch (reason) {
    case PELIDOR_END_ALL_DETECTED:
        return "all_detected";
    case PELIDOR_END_STOP_DATE:
        return "stop_date";
    case PELIDOR_END_CLOSURE:
        return "end_of_trace";
    case PELIDOR_END_BEFORE_START:
        return "before_start";
    case PELIDOR_END_INVALID_DATE:
        return "invalid_date";
    case PELIDOR_END_FAILURE:
        return "monitor_failure";
    case PELIDOR_END_REPLACED:
        return "replaced";
    default:
        return "none";
    }
}

// The time column of a table as the texts the dates are read from: float64 as the shortest
// text that reads back (what a CSV writer prints), int64 as the integer, or texts as given.
class Dates {
public:
    // Fills exactly one of the three stores, and at() picks its branch by which one is set. Arrays
    // are converted to contiguous int64 or double so that at() can index the raw data without
    // calling Python.
    explicit Dates(const py::handle& times) {
        if (py::isinstance<py::array>(times)) {
            py::array a = py::reinterpret_borrow<py::array>(times);
            if (a.dtype().kind() == 'i' || a.dtype().kind() == 'u') {
                ints_ = py::array_t<int64_t, py::array::c_style | py::array::forcecast>(a);
                size_ = static_cast<std::size_t>(ints_->size());
                return;
            }
            // Booleans go with the floats, so True becomes 1.0 and its text "1".
            if (a.dtype().kind() == 'f' || a.dtype().kind() == 'b') {
                doubles_ = py::array_t<double, py::array::c_style | py::array::forcecast>(a);
                size_ = static_cast<std::size_t>(doubles_->size());
                return;
            }
        }
        // Lists and arrays of any other kind land here, each element through Python's str(): [0,
        // 0.5] gives "0" and "0.5". This needs the interpreter lock, which is why the texts are
        // made up front and not in at().
        for (const py::handle& t : times) texts_.push_back(py::str(t).cast<std::string>());
        size_ = texts_.size();
    }
    std::size_t size() const { return size_; }
    // The text and double of row k; the text lives in `buffer` or in the table.
    std::string_view at(std::size_t k, char (&buffer)[64], double& value) const {
        // The view returned points into the caller's buffer, so the next call with the same buffer
        // overwrites it.
        if (doubles_) {
            value = doubles_->data()[k];
            auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
            return {buffer, static_cast<std::size_t>(r.ptr - buffer)};
        }
        if (ints_) {
            const int64_t v = ints_->data()[k];
            // The double may round where the text does not: 9007199254740993 (2^53 + 1) keeps all
            // its digits as text but has the value 9007199254740992.
            value = static_cast<double>(v);
            auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
            return {buffer, static_cast<std::size_t>(r.ptr - buffer)};
        }
        const std::string& t = texts_[k];
        value = std::strtod(t.c_str(), nullptr);
        return t;
    }

private:
    // At most one of the two arrays is set; with neither, the dates are in texts_.
    std::optional<py::array_t<double, py::array::c_style | py::array::forcecast>> doubles_;
    std::optional<py::array_t<int64_t, py::array::c_style | py::array::forcecast>> ints_;
    std::vector<std::string> texts_;
    std::size_t size_ = 0;
};

// Owns one Session, opened by the constructor and fed by step, run_table or run_file. Bad
// arguments raise Failure, while a table or trace refused during the run comes back as a return
// value.
class PySession {
public:
    PySession(const std::string& model, const std::string& block_module, bool variable_step,
              bool decimal, int tick_exponent, bool show_monitor_output) {
        SessionOptions o;
        o.model = model;
        o.block_module = block_module;
        o.variable_step = variable_step;
        o.dates.decimal = decimal;
        // Kept beside the session's own options because run_file must read its dates the same way.
        decimal_ = decimal;
        o.dates.tick_exponent = tick_exponent;
        o.show_monitor_output = show_monitor_output;
        SessionError e;
        // Throwing from the constructor means Python never holds a session that failed to open.
        if (!session_.open(o, e)) fail(e.status, e.message);
    }

    // Propositions come first, then signals, so the first proposition_count names are the
    // propositions.
    py::list inputs() const {
        py::list out;
        for (const auto& n : session_.inputs().propositions) out.append(n);
        for (const auto& n : session_.inputs().signals) out.append(n);
        return out;
    }
    std::size_t proposition_count() const { return session_.inputs().propositions.size(); }
    std::vector<std::string> hazard_names() const { return session_.hazard_names(); }
    std::string specification_path() const { return session_.specification_path(); }

    // One live step; returns the positions of the hazards it detected.
    std::vector<int32_t> step(const std::string& date_text, double date_value,
                              const std::vector<double>& values, bool minor) {
        // Only a bare pointer is handed to the session below, so the length has to be checked
        // here.
        if (values.size() != session_.input_width())
            fail(EXIT_USAGE, "a step takes " + std::to_string(session_.input_width()) +
                                 " input values, not " + std::to_string(values.size()));
        std::string why;
        if (!session_.step(date_text, date_value, values.data(), minor, why)) fail(EXIT_USAGE, why);
        return session_.detected_now();
    }

    // A whole table: dates, one column per block input (None: no column, reads 0), and the
    // optional minor-step marks. Returns None, or (row, message) for the first refused row.
    py::object run_table(const py::handle& times, const py::list& columns,
                         const std::vector<std::string>& names, const py::object& minor) {
        const std::size_t width = session_.input_width();
        // Both lists are checked because the loops below index data and names with the same i, up
        // to width.
        if (columns.size() != width || names.size() != width)
            fail(EXIT_USAGE, "the table has " + std::to_string(columns.size()) +
                                 " input columns, the model " + std::to_string(width));
        Dates dates(times);
        const std::size_t rows = dates.size();
        using Column = py::array_t<double, py::array::c_style | py::array::forcecast>;
        // Owns the converted arrays while data points into them. Growing the vector moves only the
        // array handles, not their buffers, so pointers already taken stay valid.
        std::vector<Column> kept;
        std::vector<const double*> data(width, nullptr);
        for (std::size_t i = 0; i < width; ++i) {
            // The pointer stays null and the row loop skips the column, leaving its slot at the
            // 0.0 that row starts with.
            if (columns[i].is_none()) continue;
            kept.emplace_back(Column::ensure(columns[i]));
            if (!kept.back()) throw py::error_already_set();
            if (static_cast<std::size_t>(kept.back().size()) != rows)
                fail(EXIT_USAGE, "column " + names[i] + " has " +
                                     std::to_string(kept.back().size()) + " rows, the time " +
                                     std::to_string(rows));
            data[i] = kept.back().data();
        }
        std::optional<py::array_t<uint8_t, py::array::c_style | py::array::forcecast>> marks;
        if (!minor.is_none()) {
            marks.emplace(minor);
            if (static_cast<std::size_t>(marks->size()) != rows)
                fail(EXIT_USAGE, "the minor column has another length than the time");
        }
        // Raw pointer taken while the lock is still held; a null one makes every row a major step.
        const uint8_t* minor_data = marks ? marks->data() : nullptr;

        // Declared outside the unlocked scope: the loop fills it with plain C++ values, and the
        // Python tuple is built only once the lock is back.
        std::optional<std::pair<std::size_t, std::string>> refused;
        {
            // Nothing in this scope may create or touch a Python object; it works on raw pointers,
            // C++ strings and dates.at(). The lock is taken again when the scope ends, also when
            // an exception leaves it.
            py::gil_scoped_release unlocked;
            // Paired with unmute after the loop. A refused row therefore leaves by break or by the
            // loop condition, not by a return that would skip unmute.
            session_.mute();
            std::vector<double> row(width, 0.0);
            char buffer[64];
            std::string why;
            for (std::size_t k = 0; k < rows && !refused; ++k) {
                // The row vector is reused, but each column that has data rewrites its slot, so no
                // value carries over from the row before.
                for (std::size_t i = 0; i < width; ++i) {
                    if (!data[i]) continue;
                    const double v = data[i][k];
                    // Tested before the session sees the row, so a NaN or an infinity in any
                    // column keeps the whole row out of the run.
                    if (!std::isfinite(v)) {
                        refused.emplace(k, "column " + names[i] + ": " + shortest(v) +
                                               " is not a finite number");
                        break;
                    }
                    row[i] = v;
                }
                // The break above leaves only the column loop; this one keeps the incomplete row
                // from being stepped.
                if (refused) break;
                double value = 0.0;
                // The text may live in buffer, so it has to be used before the next turn of the
                // loop.
                const std::string_view text = dates.at(k, buffer, value);
                if (!session_.step(text, value, row.data(), minor_data && minor_data[k] != 0, why))
                    refused.emplace(k, "time " + std::string(text) + ": " + why);
            }
            session_.unmute();
        }
        // Rows are counted from 0. Those before the refused one have already been stepped and stay
        // part of the session: a refusal at row 3 means rows 0 to 2 were taken.
        if (refused) return py::make_tuple(refused->first, refused->second);
        return py::none();
    }

    // A trace file in any format the program reads; None, or the message naming file and line.
    py::object run_file(const std::string& path, const std::string& format,
                        const std::string& time_column, const std::string& separator,
                        bool strict_columns, bool same_date_last, const std::string& mat_var) {
        trace::ReadOptions read;
        // An empty format skips the parsing and leaves the default of ReadOptions in place.
        if (!format.empty() && !trace::parse_format(format, read.format))
            fail(EXIT_USAGE, "format takes csv, jsonl, mat or vcd, not " + format);
        read.time_column = time_column;
        // The whole text is compared, so ",;" is refused, and an empty one keeps the default
        // separator.
        if (separator == "tab" || separator == "\t")
            read.separator = '\t';
        else if (separator == "," || separator == ";")
            read.separator = separator[0];
        else if (!separator.empty())
            fail(EXIT_USAGE, "sep takes , ; or tab");
        read.strict_columns = strict_columns;
        read.same_date = same_date_last ? trace::SameDate::last : trace::SameDate::error;
        read.mat_variable = mat_var;
        read.exact_dates = decimal_;
        trace::TraceReader reader;
        std::string error;
        // A file that cannot be opened raises Failure; trouble met later, while the trace runs, is
        // returned as a message instead.
        if (!reader.open(path, read, error)) fail(EXIT_USAGE, error);
        SessionError e;
        bool ok;
        {
            // The reader and the error are plain C++ objects, so the whole run can go without the
            // lock; the message becomes a Python string only after this scope.
            py::gil_scoped_release unlocked;
            ok = session_.run_trace(reader, e);
        }
        if (!ok) return py::str(e.message);
        return py::none();
    }

    // Closes first and builds the result afterwards, so the dict shows the state the closing left
    // behind.
    py::dict close(const std::string& incomplete_reason) {
        session_.close(incomplete_reason);
        return result();
    }

    // Copies the session's current state into new Python objects, so a dict already handed out
    // does not change with later steps.
    py::dict result() const {
        const RunResult& r = session_.result();
        const PelidorRunStatus& s = session_.run_status();
        py::dict out;
        out["steps"] = r.steps;
        out["minor_steps"] = r.minor_steps;
        out["decimal"] = r.decimal_dates;
        out["full_report"] = r.full_report;
        out["summary"] = r.summary;
        out["dated_full_report"] = r.dated_full_report;
        out["dated_summary"] = r.dated_summary;
        out["end"] = end_name(s.end_reason);
        out["observations"] = s.observations;
        out["incomplete"] = s.incomplete != 0;
        out["unwritten"] = session_.unwritten();
        py::list hazards;
        for (std::size_t k = 0; k < r.verdicts.size(); ++k) {
            const Verdict& v = r.verdicts[k];
            const Verdict& d = v;
            py::dict h;
            h["name"] = v.name;
            // The cast to py::object gives both branches of the conditional one type, since a
            // string or tuple and None have different C++ types; the entries below do the same.
            h["description"] = v.has_description ? py::object(py::str(v.description)) : py::none();
            // The order of the tests decides: an unreported hazard is "none" whatever its other
            // flags, and detected wins over pending when both are set.
            h["verdict"] = !v.reported  ? "none"
                           : v.detected ? "detected"
                           : d.pending  ? "pending"
                                        : "clean";
            h["first_occurrence"] = v.detected ? py::object(bound(v.first_occurrence)) : py::none();
            h["detection_date"] = v.detected ? py::object(bound(v.detection_date)) : py::none();
            h["detected_at_end"] = d.detected_at_end;
            // None stands for two cases here: the hazard was not reported, or its interval is
            // empty.
            h["calculus_interval"] = v.reported ? interval(v.calculus_interval) : py::none();
            py::list intervals;
            for (const Interval& i : v.intervals) intervals.append(interval(i));
            h["intervals"] = intervals;
            // A pair of bound and closed flag, as for pending_from below: ((5.0, hex), True)
            // includes the date 5 itself.
            h["decided_until"] =
                d.has_decided_until
                    ? py::object(py::make_tuple(bound(d.decided_until), d.decided_closed))
                    : py::none();
            h["pending_from"] =
                d.pending ? py::object(py::make_tuple(bound(d.pending_from), d.pending_from_closed))
                          : py::none();
            hazards.append(h);
        }
        out["hazards"] = hazards;
        return out;
    }

private:
    Session session_;
    bool decimal_ = true; // dates read as written
};

// Only a failed initialisation raises. Any other failed check returns False with the lines
// gathered, so the caller has to look at the first item.
py::tuple check(const std::string& path, const std::string& block_module) {
    std::vector<std::string> lines;
    SessionError e;
    const bool ok = Session::check(path, block_module, lines, e);
    if (!ok && e.status == EXIT_INIT_FAILED) fail(e.status, e.message);
    return py::make_tuple(ok, lines);
}

} // namespace

PYBIND11_MODULE(_pelidor, m) {
    m.doc() = "In-process runs of the PELIDOR block module (use the pelidor package).";
    // Derived from RuntimeError, so Python code that catches RuntimeError catches this too. It
    // must exist before the translator below first runs.
    failure_type = PyErr_NewException("pelidor._pelidor.Failure", PyExc_RuntimeError, nullptr);
    m.attr("Failure") = py::handle(failure_type);
    // Catches Failure alone; any other exception leaves the rethrow and passes on to the
    // translators registered earlier, such as pybind11's own. The tuple becomes the exception's
    // args, so args[0] is the status and args[1] the message.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Failure& f) {
            py::object args = py::make_tuple(f.status, f.message);
            PyErr_SetObject(failure_type, args.ptr());
        }
    });
    // Exported so that Python code can compare a Failure's status by name.
    m.attr("EXIT_USAGE") = static_cast<int>(EXIT_USAGE);
    m.attr("EXIT_INIT_FAILED") = static_cast<int>(EXIT_INIT_FAILED);

    py::class_<PySession>(m, "Session")
        .def(py::init<const std::string&, const std::string&, bool, bool, int, bool>(),
             py::arg("model"), py::arg("block_module"), py::arg("variable_step"),
             py::arg("decimal"), py::arg("tick_exponent"), py::arg("show_monitor_output"))
        .def_property_readonly("inputs", &PySession::inputs)
        .def_property_readonly("proposition_count", &PySession::proposition_count)
        .def_property_readonly("hazard_names", &PySession::hazard_names)
        .def_property_readonly("specification_path", &PySession::specification_path)
        .def("step", &PySession::step)
        .def("run_table", &PySession::run_table)
        .def("run_file", &PySession::run_file)
        .def("close", &PySession::close, py::arg("incomplete_reason") = "")
        .def("result", &PySession::result);
    m.def("check", &check);
}
