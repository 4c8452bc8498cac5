#include "cli/run_record.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace pelidor::cli {
namespace {

bool same(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

// ---- InputTrack ---------------------------------------------------------------------------

// A change point. Past a few thousand, the room for all the cap allows at once: less copying
// and no more room than a doubling would take.
inline __attribute__((always_inline)) void InputTrack::push(double date, double value) {
    if (dates_.size() == dates_.capacity() && dates_.size() >= 4096) {
        dates_.reserve(cap_ + 1);
        values_.reserve(cap_ + 1);
    }
    dates_.push_back(date);
    values_.push_back(value);
}

// Most rows repeat the input of the row before, or change it inside the last bucket (exact: below
// the cap): they take the short ways here; the rest goes through add_value.
inline __attribute__((always_inline)) void InputTrack::add_input(double date, double input) {
    if (have_ && same(input, last_input_)) {
        if (!reduced_ || index_of(date) == buckets_.back().index) return;
        return add_value(date, last_); // into a new bucket
    }
    last_input_ = input;
    if (kind_ != InputKind::signal) {
        const double value = std::fabs(input) >= 1.0 ? 1.0 : 0.0; // as the block
        if (!have_ || value == last_) return add_value(date, value);
        if (reduced_) {
            if (index_of(date) != buckets_.back().index) return add_value(date, value);
            // 0 and 1 both in the last bucket now (it holds the last value)
            Bucket& b = buckets_.back();
            b.lo = 0.0;
            b.hi = 1.0;
            b.last = value;
        } else {
            if (dates_.size() >= cap_) return add_value(date, value);
            push(date, value);
        }
        lowest_ = 0.0; // both seen
        highest_ = 1.0;
        last_ = value;
        return;
    }
    if (!have_ || same(input, last_) ||
        (reduced_ ? index_of(date) != buckets_.back().index : dates_.size() >= cap_))
        return add_value(date, input);
    if (!std::isnan(input)) {
        if (input < lowest_ || std::isnan(lowest_)) lowest_ = input;
        if (input > highest_ || std::isnan(highest_)) highest_ = input;
    }
    if (reduced_) {
        widen(buckets_.back(), input);
    } else {
        push(date, input);
    }
    last_ = input;
}

void InputTrack::add(double date, double value) {
    add_input(date, value);
}

inline void InputTrack::widen(Bucket& b, double value) const {
    if (kind_ == InputKind::signal) {
        b.lo = std::fmin(b.lo, value);
        b.hi = std::fmax(b.hi, value);
    } else { // 0 and 1: no NaN, no signed zero
        if (value < b.lo) b.lo = value;
        if (value > b.hi) b.hi = value;
    }
    b.last = value;
}

void InputTrack::add_value(double date, double value) {
    if (!have_) {
        lowest_ = highest_ = value;
    } else if (!std::isnan(value)) {
        if (value < lowest_ || std::isnan(lowest_)) lowest_ = value;
        if (value > highest_ || std::isnan(highest_)) highest_ = value;
    }
    if (reduced_) {
        add_to_bucket(date, value);
    } else if (!have_ || !same(value, last_)) {
        push(date, value);
        if (dates_.size() > cap_) reduce(date);
    }
    have_ = true;
    last_ = value;
}

// From exact change points to buckets: the first half of the buckets spans what was seen.
void InputTrack::reduce(double date) {
    reduced_ = true;
    origin_ = dates_.front();
    const double span = date - origin_;
    width_ = span > 0 ? span / static_cast<double>(bucket_count_ / 2) : 1.0;
    std::vector<double> dates, values;
    dates.swap(dates_);
    values.swap(values_);
    have_ = false;
    for (std::size_t i = 0; i < dates.size(); ++i) {
        if (have_ && index_of(dates[i]) == buckets_.back().index)
            widen(buckets_.back(), values[i]);
        else
            add_to_bucket(dates[i], values[i]);
        have_ = true;
        last_ = values[i];
    }
}

void InputTrack::add_to_bucket(double date, double value) {
    int64_t index = index_of(date);
    while (index >= static_cast<int64_t>(bucket_count_)) {
        // Twice as wide: neighbours merge, in place.
        std::size_t n = 0;
        for (const Bucket& b : buckets_) {
            const int64_t k = b.index / 2;
            if (n != 0 && buckets_[n - 1].index == k) {
                Bucket& m = buckets_[n - 1];
                m.lo = std::fmin(m.lo, b.lo);
                m.hi = std::fmax(m.hi, b.hi);
                m.last = b.last;
            } else {
                buckets_[n++] = Bucket{k, b.lo, b.hi, b.last};
            }
        }
        buckets_.resize(n);
        width_ *= 2;
        index = index_of(date);
    }
    if (buckets_.empty() || buckets_.back().index != index) {
        // The value carried into the bucket holds at its start.
        const double carried = have_ ? last_ : value;
        buckets_.push_back(Bucket{index, carried, carried, carried});
    }
    widen(buckets_.back(), value);
}

// ---- RunRecord ----------------------------------------------------------------------------

void RunRecord::set_inputs(const std::vector<std::string>& names,
                           const std::vector<InputKind>& kinds) {
    inputs_.clear();
    element_.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) continue;
        inputs_.emplace_back(names[i], kinds[i], EXACT_CAP, BUCKETS);
        element_.push_back(static_cast<int>(i));
    }
    previous_.assign(inputs_.size(), 0.0);
}

bool RunRecord::keep_changes(std::string& error) {
    if (changes_) return true;
    changes_ = std::tmpfile();
    if (!changes_) error = std::string("cannot create a temporary file: ") + std::strerror(errno);
    return changes_ != nullptr;
}

RunRecord::~RunRecord() {
    if (changes_) std::fclose(changes_);
}

void RunRecord::end_row(double row_date, const double* row) {
    const bool stepped = stepped_, closing = closing_;
    stepped_ = closing_ = false;
    double date;
    if (stepped) {
        date = step_date_;
    } else if (!have_date_) {
        return; // before the first observation: the monitor saw nothing
    } else if (fixed_step_) {
        date = last_date_ + 1; // steps go on counting, also after the run stopped
    } else {
        date = closed_ && !closing ? row_date : row_date + 0.0; // the monitor's passes have no -0
    }
    const bool first = !have_date_;
    if (first) first_date_ = date;
    have_date_ = true;
    last_date_ = date;
    ++rows_;
    const int* element = element_.data();
    for (InputTrack *t = inputs_.data(), *end = t + inputs_.size(); t != end; ++t, ++element)
        t->add_input(date, row[*element]);
    if (changes_) {
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
            const double v = row[element_[i]];
            if (!write_failed_ && (first || !same(v, previous_[i]))) {
                const InputChange c{date, static_cast<uint32_t>(i), v};
                write_failed_ = std::fwrite(&c, sizeof c, 1, changes_) != 1;
            }
            previous_[i] = v;
        }
    }
}

void RunRecord::step(const PelidorStep& s) {
    fixed_step_ = s.fixed_step != 0;
    if (formulas_.size() < static_cast<std::size_t>(s.formula_count)) {
        formulas_.resize(static_cast<std::size_t>(s.formula_count));
        for (int32_t i = 0; i < s.formula_count; ++i) {
            FormulaTrack& f = formulas_[static_cast<std::size_t>(i)];
            f.name = s.formulas[i].name ? s.formulas[i].name : "";
            f.alias = s.formulas[i].alias != 0;
            f.hazard = s.formulas[i].hazard;
        }
    }
    for (int32_t i = 0; i < s.piece_count; ++i) {
        const PelidorPiece& p = s.pieces[i];
        if (p.formula < 0 || p.formula >= static_cast<int32_t>(formulas_.size())) continue;
        Interval iv = interval_of(p.interval);
        if (iv.empty) continue;
        std::vector<Interval>& list = formulas_[static_cast<std::size_t>(p.formula)].intervals;
        // A piece that starts where the last one started is that interval grown.
        if (!list.empty() && list.back().lower.hex == iv.lower.hex &&
            list.back().lower_closed == iv.lower_closed)
            list.back() = std::move(iv);
        else
            list.push_back(std::move(iv));
    }
    if (s.final) {
        closed_ = closing_ = true;
        if (s.decided) {
            for (int32_t i = 0; i < s.formula_count; ++i)
                formulas_[static_cast<std::size_t>(i)].decided = interval_of(s.decided[i]);
        }
    } else {
        stepped_ = true;
        step_date_ = s.date.value;
    }
}

} // namespace pelidor::cli
