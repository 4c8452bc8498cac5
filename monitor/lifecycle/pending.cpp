// Three-valued reading of an undetected hazard after its known interval (see pending.hpp).
// A reading is two sets of dates, where the formula is surely true and where it is surely
// false; the rest is unknown. Sets are sorted lists of disjoint spans with exact bounds.
#include "monitor/lifecycle/pending.hpp"

#include "monitor/engine/node.hpp"
#include "monitor/exact/apf.hpp"
#include "monitor/intervals/elem.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace pelidor {
namespace {

using Set = std::vector<DateSpan>;

// Ordering of bounds; a null lower bound is -infinity, a null upper bound +infinity.
int cmp_values(const Apf* a, const Apf* b) {
    const int c = apf_compare(a, b);
    return c == APF_LESS ? -1 : c == APF_EQUAL ? 0 : 1;
}

// -1 when lower bound a starts before lower bound b, 0 when they start together.
int cmp_lowers(const Apf* a, bool ac, const Apf* b, bool bc) {
    if (!a || !b) return !a && !b ? 0 : !a ? -1 : 1;
    const int c = cmp_values(a, b);
    if (c != 0) return c;
    return ac == bc ? 0 : ac ? -1 : 1;
}

// -1 when upper bound a ends before upper bound b.
int cmp_uppers(const Apf* a, bool ac, const Apf* b, bool bc) {
    if (!a || !b) return !a && !b ? 0 : !a ? 1 : -1;
    const int c = cmp_values(a, b);
    if (c != 0) return c;
    return ac == bc ? 0 : ac ? 1 : -1;
}

bool non_empty(const DateSpan& s) {
    if (!s.lower || !s.upper) return true;
    const int c = cmp_values(s.lower, s.upper);
    return c < 0 || (c == 0 && s.lower_closed && s.upper_closed);
}

// a ends where b starts or later: together they form one span.
bool joins(const DateSpan& a, const DateSpan& b) {
    if (!a.upper || !b.lower) return true;
    const int c = cmp_values(a.upper, b.lower);
    return c > 0 || (c == 0 && (a.upper_closed || b.lower_closed));
}

// Sorts and merges spans into a set.
Set normalise(Set spans) {
    spans.erase(
        std::remove_if(spans.begin(), spans.end(), [](const DateSpan& s) { return !non_empty(s); }),
        spans.end());
    std::sort(spans.begin(), spans.end(), [](const DateSpan& a, const DateSpan& b) {
        return cmp_lowers(a.lower, a.lower_closed, b.lower, b.lower_closed) < 0;
    });
    Set out;
    for (const DateSpan& s : spans) {
        if (!out.empty() && joins(out.back(), s)) {
            DateSpan& last = out.back();
            if (cmp_uppers(s.upper, s.upper_closed, last.upper, last.upper_closed) > 0) {
                last.upper = s.upper;
                last.upper_closed = s.upper_closed;
            }
        } else {
            out.push_back(s);
        }
    }
    return out;
}

Set unite(const Set& a, const Set& b) {
    Set all = a;
    all.insert(all.end(), b.begin(), b.end());
    return normalise(std::move(all));
}

Set intersect(const Set& a, const Set& b) {
    Set out;
    for (const DateSpan& x : a) {
        for (const DateSpan& y : b) {
            DateSpan s;
            if (cmp_lowers(x.lower, x.lower_closed, y.lower, y.lower_closed) >= 0) {
                s.lower = x.lower, s.lower_closed = x.lower_closed;
            } else {
                s.lower = y.lower, s.lower_closed = y.lower_closed;
            }
            if (cmp_uppers(x.upper, x.upper_closed, y.upper, y.upper_closed) <= 0) {
                s.upper = x.upper, s.upper_closed = x.upper_closed;
            } else {
                s.upper = y.upper, s.upper_closed = y.upper_closed;
            }
            if (non_empty(s)) out.push_back(s);
        }
    }
    return normalise(std::move(out));
}

// Every date not in a.
Set complement(const Set& a) {
    Set out;
    DateSpan gap; // from -infinity
    for (const DateSpan& s : a) {
        if (!s.lower) {
            gap = DateSpan{};
        } else {
            gap.upper = s.lower;
            gap.upper_closed = !s.lower_closed;
            if (non_empty(gap)) out.push_back(gap);
        }
        if (!s.upper) return out;
        gap = DateSpan{s.upper, !s.upper_closed, nullptr, false};
    }
    out.push_back(gap);
    return out;
}

Set minus(const Set& a, const Set& b) {
    return intersect(a, complement(b));
}

// The dates t for which t + [a, b] meets the set: each span I gives I - [a, b].
Set reach_back(const Set& set, const Elem& window) {
    Apf* a = window.lower;
    Apf* b = window.upper;
    const bool ac = window.lower_state == LOWER_CLOSED;
    const bool bc = window.upper_closed != 0;
    Set out;
    for (const DateSpan& s : set) {
        DateSpan r;
        if (s.lower) r.lower = apf_sub(const_cast<Apf*>(s.lower), b);
        r.lower_closed = s.lower_closed && bc;
        if (s.upper) r.upper = apf_sub(const_cast<Apf*>(s.upper), a);
        r.upper_closed = s.upper_closed && ac;
        out.push_back(r);
    }
    return normalise(std::move(out));
}

bool window_is_empty(const Elem& w) {
    const int c = cmp_values(w.lower, w.upper);
    return c > 0 || (c == 0 && !(w.lower_state == LOWER_CLOSED && w.upper_closed));
}

DateSpan span_of(const Elem& e) {
    return DateSpan{e.lower, e.lower_state == LOWER_CLOSED, e.upper, e.upper_closed != 0};
}

struct Reading {
    Set truth, falsity;
};

class TailReader {
public:
    const Reading& read(const FormulaNode& n) {
        auto found = memo_.find(&n);
        if (found != memo_.end()) return found->second;
        Reading r = compute(n);
        return memo_.emplace(&n, std::move(r)).first->second;
    }

private:
    // Where the node's own list is its truth: up to the end of its known interval, from the
    // first element the trimming kept (the garbage option drops what no consumer needs).
    Set decided(const FormulaNode& n) {
        if (n.width != 0 || !n.known || elem_is_empty(*n.known)) return {};
        if (engine.compact_mode != 0 && !n.delayed && !n.list_required) return {};
        // The known interval is what the last evaluation established; everything before its
        // upper end was established by the ones before.
        Set known{DateSpan{nullptr, false, n.known->upper, n.known->upper_closed != 0}};
        if (engine.garbage) {
            if (!n.needed) return {};
            known = intersect(known,
                              Set{DateSpan{n.needed->lower, n.needed->lower_state == LOWER_CLOSED,
                                           nullptr, false}});
        }
        return known;
    }

    Reading compute(const FormulaNode& n) {
        const Set known = decided(n);
        Set truth;
        for (const Elem* e = n.result.first; e; e = e->next) {
            if (!elem_is_empty(*e)) truth.push_back(span_of(*e));
        }
        Reading own{intersect(normalise(truth), known), {}};
        own.falsity = minus(known, own.truth);

        Reading combined = combine(n);
        const Set beyond = complement(known);
        own.truth = unite(own.truth, intersect(combined.truth, beyond));
        own.falsity = unite(own.falsity, intersect(combined.falsity, beyond));
        return own;
    }

    // The operator's reading from its operands' readings; nothing for the others.
    Reading combine(const FormulaNode& n) {
        if (n.width != 0) return {};
        switch (n.kind) {
        case KIND_NOT: {
            if (!n.first) return {};
            const Reading& a = read(*n.first);
            return {a.falsity, a.truth};
        }
        case KIND_AND:
        case KIND_OR:
        case KIND_IMPLIES: {
            if (!n.first || !n.second) return {};
            Reading a = read(*n.first);
            const Reading& b = read(*n.second);
            if (n.kind == KIND_IMPLIES) std::swap(a.truth, a.falsity);
            if (n.kind == KIND_AND)
                return {intersect(a.truth, b.truth), unite(a.falsity, b.falsity)};
            return {unite(a.truth, b.truth), intersect(a.falsity, b.falsity)};
        }
        case KIND_F:
        case KIND_G: {
            if (!n.first || !n.bounds || !n.bounds->lower || !n.bounds->upper) return {};
            const Reading& a = read(*n.first);
            const bool eventually = n.kind == KIND_F;
            if (window_is_empty(*n.bounds)) {
                // No date in the window: F never holds, G always does.
                return eventually ? Reading{{}, {DateSpan{}}} : Reading{{DateSpan{}}, {}};
            }
            // F: true where the window meets a true date, false where it meets only false
            // dates; G the other way round.
            const Set& witnesses = eventually ? a.truth : a.falsity;
            const Set& others = eventually ? a.falsity : a.truth;
            Set met = reach_back(witnesses, *n.bounds);
            Set only = complement(reach_back(complement(others), *n.bounds));
            return eventually ? Reading{met, only} : Reading{only, met};
        }
        default:
            return {};
        }
    }

    std::map<const FormulaNode*, Reading> memo_;
};

} // namespace

TailReading read_tail(const FormulaNode& root, const Apf* last) {
    TailReading out;
    DateSpan tail{nullptr, false, last, true};
    if (root.known && !elem_is_empty(*root.known)) {
        out.decided_until = root.known->upper;
        out.decided_closed = root.known->upper_closed != 0;
        tail.lower = root.known->upper;
        tail.lower_closed = !out.decided_closed;
    } else if (root.origin) {
        tail.lower = root.origin;
        tail.lower_closed = true;
    }
    if (!last || !non_empty(tail)) return out;

    TailReader reader;
    const Reading& r = reader.read(root);
    const Set tail_set{tail};
    Set holds = intersect(r.truth, tail_set);
    if (!holds.empty()) {
        out.verdict = TailReading::holds;
        out.true_spans = std::move(holds);
        return out;
    }
    const Set unknown = minus(minus(tail_set, r.truth), r.falsity);
    if (!unknown.empty()) {
        out.verdict = TailReading::pending;
        out.pending_from = unknown.front().lower;
        out.pending_from_closed = unknown.front().lower_closed;
    }
    return out;
}

} // namespace pelidor
