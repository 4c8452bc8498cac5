// Whole runs compared with an independent evaluator of the logic's dense-time meaning.
//
// Random formulas over sampled propositions run through the monitor's entry points; the
// observer's result lists (at detection and at closure) must equal the reference truth set on
// the span the hazard has established, the detection step must be the first step whose span
// meets that truth set, and the four garbage/compact combinations must report the same.
//
// The reference works on a grid: every date and window bound is a multiple of 1/4, so every
// truth set is a finite union of grid dates and open gaps between neighbouring grid dates.
// Position j counts eighths: an even j is the date j/8, an odd j stands for the whole open gap
// around j/8 (any date of the gap has the same value). Values are three-valued (false, unknown,
// true) so that a span claimed as established but depending on dates not yet observed shows up
// as "unknown" instead of passing by chance.
#include "monitor/lifecycle/monitor.hpp"

#include "monitor/exact/apf.hpp"
#include "monitor/intervals/elem.hpp"

#include "testing/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int UNITS = 8; // positions per time unit

enum Val : uint8_t { VF = 0, VU = 1, VT = 2 };
uint8_t vnot(uint8_t v) {
    return static_cast<uint8_t>(2 - v);
}

// ---- formulas ----------------------------------------------------------------------------------

enum class Op {
    Prop,
    Event,
    Not,
    And,
    Or,
    Imp,
    F,
    G,
    E,
    P,
    B,
    U,
    WU,
    S,
    WS,
    SInf,
    WSInf,
    Top,
    Top0,
    Bot,
    Bot1
};

// Window in positions. P, S and WS keep the window as written (offsets into the past). B,
// SInf and WSInf keep their bound in lo with its closedness in lc.
struct Win {
    int lo = 0, hi = 0;
    bool lc = true, uc = true;
};

struct Form;
using FP = std::shared_ptr<Form>;
struct Form {
    Op op = Op::Prop;
    int prop = 0;       // input index of Prop and Event
    Win w;              // temporal operators
    bool plain = false; // F, G, E, P written without a window
    FP l, r;
};

// Proposition inputs, then "big": a predicate over the signal x (x > 3), held between steps
// like a proposition. The trace keeps x as its last column.
const char* const INPUT_NAMES[] = {"pa", "pb", "pc", "ev", "ga", "gb", "gc", "gd", "big"};
constexpr int INPUTS = 8;
constexpr int BIG = 8;
constexpr int COLUMNS = 9;
constexpr int FIRST_GATE = 4;
constexpr int EVENT_INPUT = 3;

FP leaf(int prop) {
    auto f = std::make_shared<Form>();
    f->op = prop == EVENT_INPUT ? Op::Event : Op::Prop;
    f->prop = prop;
    return f;
}
FP unary(Op op, FP l, Win w = {}, bool plain = false) {
    auto f = std::make_shared<Form>();
    f->op = op;
    f->l = std::move(l);
    f->w = w;
    f->plain = plain;
    return f;
}
FP binary(Op op, FP l, FP r, Win w = {}) {
    auto f = std::make_shared<Form>();
    f->op = op;
    f->l = std::move(l);
    f->r = std::move(r);
    f->w = w;
    return f;
}

std::string num(int pos) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", pos / double(UNITS));
    return b;
}
std::string window_text(const Win& w) {
    return std::string(w.lc ? "[" : "]") + num(w.lo) + "," + num(w.hi) + (w.uc ? "]" : "[");
}

// Sub-formulas declared as aliases are printed by their names.
using Names = std::map<const Form*, std::string>;
std::string print(const Form* f, const Names& alias);
std::string operand(const Form* f, const Names& alias) {
    if (auto it = alias.find(f); it != alias.end()) return it->second;
    if (f->op == Op::Prop || f->op == Op::Event) return INPUT_NAMES[f->prop];
    return "(" + print(f, alias) + ")";
}
std::string print(const Form* f, const Names& alias) {
    auto L = [&] { return operand(f->l.get(), alias); };
    auto R = [&] { return operand(f->r.get(), alias); };
    auto offset = [&](const char* name) {
        return std::string(name) + (f->plain ? "" : window_text(f->w)) + " " + L();
    };
    auto since_inf = [&](const char* name) {
        return L() + " " + name + (f->w.lc ? "[" : "]") + num(f->w.lo) + "," +
               (f->w.lc ? ">=" : ">") + "] " + R();
    };
    switch (f->op) {
    case Op::Prop:
    case Op::Event:
        return INPUT_NAMES[f->prop];
    case Op::Not:
        return "! " + L();
    case Op::And:
        return L() + " & " + R();
    case Op::Or:
        return L() + " | " + R();
    case Op::Imp:
        return L() + " -> " + R();
    case Op::F:
        return offset("F");
    case Op::G:
        return offset("G");
    case Op::E:
        return offset("E");
    case Op::P:
        return offset("P");
    case Op::B:
        return "B[" + num(f->w.lo) + "," + (f->w.lc ? "<=" : "<") + "] " + L();
    case Op::U:
        return L() + " U" + window_text(f->w) + " " + R();
    case Op::WU:
        return L() + " WU" + window_text(f->w) + " " + R();
    case Op::S:
        return L() + " S" + window_text(f->w) + " " + R();
    case Op::WS:
        return L() + " WS" + window_text(f->w) + " " + R();
    case Op::SInf:
        return since_inf("S");
    case Op::WSInf:
        return since_inf("WS");
    case Op::Top:
        return "Top " + L();
    case Op::Top0:
        return "Top0 " + L();
    case Op::Bot:
        return "Bot " + L();
    case Op::Bot1:
        return "Bot1 " + L();
    }
    return "?";
}

bool is_delayed(const Form* f) {
    switch (f->op) {
    case Op::Prop:
        return false;
    case Op::Not:
        return is_delayed(f->l.get());
    case Op::And:
    case Op::Or:
    case Op::Imp:
        return is_delayed(f->l.get()) || is_delayed(f->r.get());
    default:
        return true;
    }
}

bool is_edge(Op op) {
    return op == Op::Top || op == Op::Top0 || op == Op::Bot || op == Op::Bot1;
}

// Largest reach of the formula's windows, in positions: bounds the reference's domain.
int reach(const Form* f) {
    if (!f) return 0;
    return std::max(std::abs(f->w.lo), std::abs(f->w.hi)) + reach(f->l.get()) + reach(f->r.get());
}

// ---- lower end of the calculus interval ---------------------------------------------------------
// Where (relative to the origin) a node's established span begins. The edge operators read their
// operands from there on; the hazards' own values are checked against the monitor's calculus
// interval. Nothing happens before the origin: the past operators read only the dates of the run
// and are known from the origin on when their operands are.

struct Lo {
    int v = 0;
    bool c = true;
    bool operator==(const Lo&) const = default;
};
Lo later_of(Lo p, Lo q) {
    if (p.v < q.v) return q;
    if (p.v > q.v) return p;
    return {p.v, p.c && q.c};
}

// Known at the origin: the span begins before it, or at it closed.
bool covers_origin(Lo l) {
    return l.v < 0 || (l.v == 0 && l.c);
}
// A past operator whose operands cover the origin starts there, unless it started earlier.
Lo from_origin(Lo l) {
    return l.v < 0 ? l : Lo{0, true};
}

Lo ci_lower(const Form* f);

// B and the unbounded since depend on every earlier date of the run: over an operand known only
// after the origin they are never known, and neither is anything built on them.
bool ci_defined(const Form* f) {
    for (const Form* o : {f->l.get(), f->r.get()})
        if (o && !ci_defined(o)) return false;
    switch (f->op) {
    case Op::B:
        return covers_origin(ci_lower(f->l.get()));
    case Op::SInf:
    case Op::WSInf:
        return covers_origin(ci_lower(f->l.get())) && covers_origin(ci_lower(f->r.get()));
    default:
        return true;
    }
}

Lo ci_lower(const Form* f) {
    const Win& w = f->w;
    switch (f->op) {
    case Op::Prop:
    case Op::Event:
        return {0, true};
    case Op::Not:
    case Op::Top:
    case Op::Top0:
    case Op::Bot:
    case Op::Bot1:
        return ci_lower(f->l.get());
    case Op::And:
    case Op::Or:
    case Op::Imp:
        if (!is_delayed(f)) return {0, true};
        return later_of(ci_lower(f->l.get()), ci_lower(f->r.get()));
    case Op::F:
    case Op::G:
    case Op::E: {
        Lo l = ci_lower(f->l.get());
        return {l.v - w.lo, !w.lc || l.c};
    }
    case Op::P: {
        Lo l = ci_lower(f->l.get());
        const Lo old{l.v + w.hi, !w.uc || l.c};
        return covers_origin(l) ? from_origin(old) : old;
    }
    case Op::B: {
        Lo l = ci_lower(f->l.get());
        return from_origin({l.v - w.lo, w.lc && l.c});
    }
    case Op::U:
    case Op::WU: {
        Lo p = ci_lower(f->l.get()), q = ci_lower(f->r.get());
        if (f->op == Op::WU) p.c = true;
        Lo l1 = later_of(p, q);
        Lo l2{l1.v - w.lo, l1.c || !w.lc};
        return later_of(p, l2);
    }
    case Op::S:
    case Op::WS: {
        Lo p = ci_lower(f->l.get()), q = ci_lower(f->r.get());
        Lo l1 = later_of({p.v, true}, q);
        Lo l2{l1.v + w.hi, l1.c || !w.uc};
        const Lo old = p.v <= l2.v ? l2 : Lo{p.v, true};
        return covers_origin(p) && covers_origin(q) ? from_origin(old) : old;
    }
    case Op::SInf:
    case Op::WSInf: {
        Lo p = ci_lower(f->l.get()), q = ci_lower(f->r.get());
        Lo m = p.v <= q.v ? q : Lo{p.v, true};
        Lo m2{m.v + w.lo, m.c && w.lc};
        return from_origin(p.v <= m2.v ? m2 : Lo{p.v, true});
    }
    }
    return {};
}

// Upper end of the calculus interval, relative to the current date.
Lo earlier_of(Lo p, Lo q) {
    if (p.v < q.v) return p;
    if (p.v > q.v) return q;
    return {p.v, p.c && q.c};
}

Lo ci_upper(const Form* f) {
    const Win& w = f->w;
    // A weak since whose window starts with a closed 0 reads p as the strong one does, up to
    // the date itself: it takes the strong one's upper end.
    Op op = f->op;
    if (op == Op::WS && w.lo == 0 && w.lc) op = Op::S;
    if (op == Op::WSInf && w.lo == 0 && w.lc) op = Op::SInf;
    switch (op) {
    case Op::Prop:
    case Op::Event:
        return {0, true};
    case Op::Not:
        return ci_upper(f->l.get());
    case Op::Top:
    case Op::Bot:
        return {ci_upper(f->l.get()).v, false};
    case Op::Top0:
    case Op::Bot1: {
        // Over a delayed operand an edge at its last known date depends on what follows.
        const Lo u = ci_upper(f->l.get());
        return is_delayed(f->l.get()) ? Lo{u.v, false} : u;
    }
    case Op::And:
    case Op::Or:
    case Op::Imp:
        if (!is_delayed(f)) return {0, true};
        return earlier_of(ci_upper(f->l.get()), ci_upper(f->r.get()));
    case Op::F:
    case Op::G:
    case Op::E: {
        const Lo u = ci_upper(f->l.get());
        return {u.v - w.hi, !w.uc || u.c};
    }
    case Op::P: {
        const Lo u = ci_upper(f->l.get());
        return {u.v + w.lo, !w.lc || u.c};
    }
    case Op::B: {
        const Lo u = ci_upper(f->l.get());
        return {u.v - w.lo, !w.lc || u.c};
    }
    case Op::U:
    case Op::WU: {
        const Lo p = ci_upper(f->l.get()), q = ci_upper(f->r.get());
        const Lo u1 = q.v <= p.v ? q : Lo{p.v, true};
        const Lo u2{u1.v - w.hi, u1.c || !w.uc};
        return p.v < u2.v ? Lo{p.v, true} : u2;
    }
    case Op::S: {
        const Lo p = ci_upper(f->l.get()), q = ci_upper(f->r.get());
        const Lo u1 = earlier_of(p, q);
        const int u2 = u1.v + w.lo;
        if (p.v < u2) return p;
        Lo r{u2, u1.c || !w.lc};
        if (p.v == u2 && !p.c) r.c = false;
        return r;
    }
    case Op::WS: {
        const Lo p = ci_upper(f->l.get()), q = ci_upper(f->r.get());
        const Lo u1 = p.v < q.v ? p : q;
        const Lo sum{u1.v + w.lo, u1.c || !w.lc};
        return p.v < sum.v ? Lo{p.v, true} : sum;
    }
    case Op::SInf: {
        const Lo p = ci_upper(f->l.get()), q = ci_upper(f->r.get());
        const Lo v = earlier_of(p, q);
        const Lo v2{v.v + w.lo, v.c || !w.lc};
        if (p.v < v2.v) return p;
        if (p.v == v2.v) return {p.v, p.c && v2.c};
        return v2;
    }
    case Op::WSInf: {
        const Lo p = ci_upper(f->l.get()), q = ci_upper(f->r.get());
        const Lo v = p.v < q.v ? Lo{p.v, true} : q;
        const Lo v2{v.v + w.lo, v.c || !w.lc};
        return p.v < v2.v ? Lo{p.v, true} : v2;
    }
    }
    return {};
}

// Whether the node has established a span by the step at date `now` (positions): a node
// waits until all its operands have one and its own candidate span is not empty; an edge over
// an immediate operand that skips its first date (Top) starts at the second step.
bool established(const Form* f, int origin, int now, size_t step) {
    if (f->op == Op::Prop || f->op == Op::Event) return true;
    if (!ci_defined(f)) return false;
    if (!is_delayed(f)) return true;
    if (f->op == Op::Top && !is_delayed(f->l.get())) return step >= 1;
    if (is_edge(f->op) && !is_delayed(f->l.get())) return true;
    for (const Form* o : {f->l.get(), f->r.get()})
        if (o && !established(o, origin, now, step)) return false;
    const Lo lo = ci_lower(f), up = ci_upper(f);
    const int a = origin + lo.v, b = now + up.v;
    return a < b || (a == b && lo.c && up.c);
}

// ---- traces -------------------------------------------------------------------------------------

struct Trace {
    double offset = 0;      // far dates need exact numbers of several words
    std::vector<int> dates; // positions from the offset, strictly increasing, even
    std::vector<std::array<int, COLUMNS>> values;
};

std::string trace_text(const Trace& t) {
    std::string s;
    if (t.offset != 0) {
        char b[48];
        std::snprintf(b, sizeof b, "(dates after %.17g) ", t.offset);
        s += b;
    }
    for (size_t k = 0; k < t.dates.size(); ++k) {
        s += num(t.dates[k]) + ":";
        for (int i = 0; i < COLUMNS; ++i) s += char('0' + t.values[k][size_t(i)]);
        s += k + 1 < t.dates.size() ? " " : "";
    }
    return s;
}

// ---- reference evaluator ------------------------------------------------------------------------

// Every set of positions the operators quantify over: the dates from x to y (positions) with
// the given closedness; an odd position is in the set when the set meets its gap.
template <class Fn>
void for_span(int x, int y, bool lc, bool uc, Fn fn) {
    if (x > y || (x == y && !(lc && uc))) return;
    for (int i = x; i <= y; ++i) {
        if (i & 1)
            fn(i);
        else if ((i > x && i < y) || (i == x && lc) || (i == y && uc))
            fn(i);
    }
}

bool span_holds_any(int x, int y, bool lc, bool uc) {
    return x < y || (x == y && lc && uc);
}
bool in_span(int i, int x, int y, bool lc, bool uc) {
    if (i < x || i > y) return false;
    if (i & 1) return true;
    return (i > x && i < y) || (i == x && lc) || (i == y && uc);
}

class Reference {
public:
    Reference(const Trace& trace, size_t last_step, int lo, int hi)
        : trace_(trace), last_(last_step), lo_(lo), hi_(hi) {}

    uint8_t at(const Form* f, int j) {
        if (j < lo_ || j > hi_) return VU;
        // The operators alternate between their two operands: two remembered lookups suffice.
        for (int c = 0; c < 2; ++c)
            if (recent_[c] == f) return (*recent_values_[c])[size_t(j - lo_)];
        const std::vector<uint8_t>* v = &values(f);
        recent_[1] = recent_[0];
        recent_values_[1] = recent_values_[0];
        recent_[0] = f;
        recent_values_[0] = v;
        return (*v)[size_t(j - lo_)];
    }

private:
    int origin() const { return trace_.dates[0]; }
    Lo lower(const Form* f) {
        auto it = lowers_.find(f);
        if (it == lowers_.end()) it = lowers_.emplace(f, ci_lower(f)).first;
        return it->second;
    }

    uint8_t atom(const Form* f, int j) {
        const int last = trace_.dates[last_];
        // The sampled value holds until the next step, which lies at least one grid step later.
        if (j < origin() || j > last + 1) return VU;
        size_t k = 0;
        while (k + 1 <= last_ && trace_.dates[k + 1] <= j) ++k;
        const int x = trace_.values[k][size_t(f->prop)];
        if (f->prop == BIG) return x > 3 ? VT : VF;
        if (f->op == Op::Event) return (j == trace_.dates[k] && x) ? VT : VF;
        return x ? VT : VF;
    }

    // p U q at j: witnesses i ascending; p must hold from j (or just after it, weak) up to the
    // witness, so one running minimum serves all witnesses.
    uint8_t until(const Form* f, int j, bool weak) {
        const Win& w = f->w;
        const bool zero = w.lo == 0 && w.lc;
        const int x = j + w.lo, y = j + w.hi;
        if (!span_holds_any(x, y, w.lc, w.uc)) return VF;
        const int first = weak && !(j & 1) ? j + 1 : j;
        int done = first - 1;
        uint8_t run = VT, best = VF;
        for (int i = x; i <= y && best != VT; ++i) {
            if (!in_span(i, x, y, w.lc, w.uc)) continue;
            uint8_t c = at(f->r.get(), i);
            if (i == j) {
                if ((i & 1) && !zero) c = std::min(c, at(f->l.get(), i));
            } else {
                const int last = (i & 1) ? i : i - 1;
                while (done < last) run = std::min(run, at(f->l.get(), ++done));
                if (run == VF) break; // no later witness can do better
                c = std::min(c, run);
            }
            best = std::max(best, c);
        }
        return best;
    }

    // Witnesses t' in [x, y] (positions) of p S q at j, latest first; only the dates of the
    // run can be witnesses.
    uint8_t since(const Form* f, int j, int x, int y, bool lc, bool uc, bool weak, bool zero) {
        if (x < origin()) x = origin(), lc = true;
        if (!span_holds_any(x, y, lc, uc)) return VF;
        auto P = [&](int k) { return at(f->l.get(), k); };
        auto Q = [&](int k) { return at(f->r.get(), k); };
        const int last = weak && !(j & 1) ? j - 1 : j;
        int done = last + 1;
        uint8_t run = VT, best = VF;
        for (int i = y; i >= x && best != VT; --i) {
            if (!in_span(i, x, y, lc, uc)) continue;
            uint8_t c = Q(i);
            if (i == j) {
                if ((i & 1) && !zero) c = std::min(c, P(i));
            } else {
                const int first = (i & 1) ? i : i + 1;
                while (done > first) run = std::min(run, P(--done));
                if (run == VF) break; // no earlier witness can do better
                c = std::min(c, run);
            }
            best = std::max(best, c);
        }
        return best;
    }

    uint8_t edge(const Form* f, int j) {
        const Lo l = lower(f);
        const int s = origin() + l.v;
        if (j < s || (j == s && !l.c)) return VU;
        if (j & 1) return VF;
        const Form* g = f->l.get();
        uint8_t prev;
        if (j == s)
            prev = (f->op == Op::Top || f->op == Op::Bot1) ? uint8_t(VT) : uint8_t(VF);
        else
            prev = at(g, j - 1);
        const uint8_t now = at(g, j), next = at(g, j + 1);
        if (f->op == Op::Top || f->op == Op::Top0)
            return std::max(std::min(now, vnot(prev)), std::min(vnot(now), next));
        return std::max(std::min(now, vnot(next)), std::min(vnot(now), prev));
    }

    uint8_t compute(const Form* f, int j) {
        const Win& w = f->w;
        switch (f->op) {
        case Op::Prop:
        case Op::Event:
            return atom(f, j);
        case Op::Not:
            return vnot(at(f->l.get(), j));
        case Op::And:
            return std::min(at(f->l.get(), j), at(f->r.get(), j));
        case Op::Or:
            return std::max(at(f->l.get(), j), at(f->r.get(), j));
        case Op::Imp:
            return std::max(vnot(at(f->l.get(), j)), at(f->r.get(), j));
        case Op::F:
        case Op::E: {
            uint8_t v = VF;
            for_span(j + w.lo, j + w.hi, w.lc, w.uc,
                     [&](int i) { v = std::max(v, at(f->l.get(), i)); });
            return v;
        }
        case Op::G: {
            uint8_t v = VT;
            for_span(j + w.lo, j + w.hi, w.lc, w.uc,
                     [&](int i) { v = std::min(v, at(f->l.get(), i)); });
            return v;
        }
        case Op::P: {
            // Only the dates of the run.
            uint8_t v = VF;
            for_span(j - w.hi, j - w.lo, w.uc, w.lc, [&](int i) {
                if (i >= origin()) v = std::max(v, at(f->l.get(), i));
            });
            return v;
        }
        case Op::B: {
            uint8_t v = VF;
            for_span(origin(), j + w.lo, true, w.lc,
                     [&](int i) { v = std::max(v, at(f->l.get(), i)); });
            return v;
        }
        case Op::U:
            return until(f, j, false);
        case Op::WU:
            return until(f, j, true);
        case Op::S:
        case Op::WS: {
            const bool zero = w.lo == 0 && w.lc; // a window from a closed 0 reads p as S does
            return since(f, j, j - w.hi, j - w.lo, w.uc, w.lc, f->op == Op::WS && !zero, zero);
        }
        case Op::SInf:
        case Op::WSInf: {
            const bool zero = w.lo == 0 && w.lc;
            return since(f, j, origin(), j - w.lo, true, w.lc, f->op == Op::WSInf && !zero, zero);
        }
        case Op::Top:
        case Op::Top0:
        case Op::Bot:
        case Op::Bot1:
            return edge(f, j);
        }
        return VU;
    }

    const std::vector<uint8_t>& values(const Form* f) {
        auto it = memo_.find(f);
        if (it != memo_.end()) return it->second;
        std::vector<uint8_t> v(size_t(hi_ - lo_ + 1));
        for (int j = lo_; j <= hi_; ++j) v[size_t(j - lo_)] = compute(f, j);
        return memo_.emplace(f, std::move(v)).first->second;
    }

    const Trace& trace_;
    size_t last_;
    int lo_, hi_;
    std::map<const Form*, std::vector<uint8_t>> memo_;
    std::map<const Form*, Lo> lowers_;
    const Form* recent_[2] = {nullptr, nullptr};
    const std::vector<uint8_t>* recent_values_[2] = {nullptr, nullptr};
};

// ---- runs through the monitor -------------------------------------------------------------------

struct SeenList {
    bool ok = true; // every bound on the grid
    std::vector<Win> elems;
};

struct Notice {
    int position = 0;
    bool detected = false;
    bool at_end = false; // detected by the three-valued reading when the run closed
    int step = -1;       // index of the step that reported it; -1 at closure
    double first_occurrence = 0, detection_date = 0;
    Win ci{};
    bool ci_defined = false;
    SeenList result;
    std::string text() const {
        std::string s = std::to_string(position) + (detected ? " detected at step " : " clean ") +
                        (detected ? std::to_string(step) : std::string()) + " :";
        if (!result.ok) s += " (bound off the grid)";
        for (const Win& e : result.elems) s += " " + window_text(e);
        return s;
    }
};

struct RunLog {
    double offset = 0; // added to every date handed to the monitor
    int step = -1;
    std::vector<Notice> notices;
    std::vector<double> verdicts; // after closure
};

bool to_position(const pelidor::Apf* a, int& out, double offset = 0) {
    const double d = (pelidor::apf_to_double(a) - offset) * UNITS;
    if (d != std::floor(d) || std::fabs(d) > 1e6) return false;
    out = int(d);
    return true;
}

void observe(const pelidor::HazardReport& r, void* user) {
    auto* log = static_cast<RunLog*>(user);
    Notice n;
    n.position = r.position;
    // What the steps established is compared with the reference; the reading at the end of
    // the run (its own tests are in monitor_test) only adds a verdict.
    n.at_end = r.detected && r.detected_at_end;
    n.detected = r.detected && !n.at_end;
    n.step = n.detected ? log->step : -1;
    if (n.detected) {
        n.first_occurrence = pelidor::apf_to_double(r.first_occurrence) - log->offset;
        n.detection_date = pelidor::apf_to_double(r.detection_date) - log->offset;
    }
    if (r.calculus_interval && r.calculus_interval->lower_state != 2) {
        n.ci_defined = to_position(r.calculus_interval->lower, n.ci.lo) &&
                       to_position(r.calculus_interval->upper, n.ci.hi);
        n.ci.lc = r.calculus_interval->lower_state == 1;
        n.ci.uc = r.calculus_interval->upper_closed != 0;
    }
    for (const pelidor::Elem* e = n.at_end ? nullptr : r.result->first; e; e = e->next) {
        Win w;
        if (!to_position(e->lower, w.lo, log->offset) ||
            !to_position(e->upper, w.hi, log->offset) || (w.lo & 1) || (w.hi & 1)) {
            n.result.ok = false;
            continue;
        }
        w.lc = e->lower_state == 1;
        w.uc = e->upper_closed != 0;
        n.result.elems.push_back(w);
    }
    log->notices.push_back(n);
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The library listing goes to standard output: keep the test log readable.
uint32_t quiet_init(const char* name) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    FILE* null = std::fopen("/dev/null", "w");
    ::dup2(::fileno(null), 1);
    std::fclose(null);
    const uint32_t status = monitor_init(name, 1);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return status;
}

// The hazards built around the formula under test: itself, its negation, and both cut by two
// gates that open late in the trace, so that later parts of the truth set are detected too.
struct Hazards {
    FP phi;
    FP shared; // declared as its own alias "sh" when phi uses it
    std::vector<FP> roots;
};
bool contains(const Form* f, const Form* part) {
    return f && (f == part || contains(f->l.get(), part) || contains(f->r.get(), part));
}
Hazards hazards_of(const FP& phi, const FP& shared) {
    Hazards h{
        phi, shared && shared != phi && contains(phi.get(), shared.get()) ? shared : nullptr, {}};
    std::vector<int> gates = {-1};
    for (int g = FIRST_GATE; g < INPUTS; ++g) gates.push_back(g);
    for (int gate : gates) {
        FP pos = phi, neg = unary(Op::Not, phi);
        if (gate >= 0) {
            pos = binary(Op::And, pos, leaf(gate));
            neg = binary(Op::And, neg, leaf(gate));
        }
        h.roots.push_back(pos);
        h.roots.push_back(neg);
    }
    return h;
}

std::string declarations_of(const Hazards& h) {
    std::string s;
    for (int i = 0; i < INPUTS; ++i)
        s += std::string(INPUT_NAMES[i]) + (i == EVENT_INPUT ? "^\n" : "\n");
    s += "*\nx\n*\nw [2] x 'double_cst' 3\nbig = '>' w\n";
    Names names;
    if (h.shared) {
        s += "sh = " + print(h.shared.get(), names) + "\n";
        names[h.shared.get()] = "sh";
    }
    s += "f = " + print(h.phi.get(), names) + "\n*\n";
    names[h.phi.get()] = "f";
    for (size_t k = 0; k < h.roots.size(); ++k) {
        const Form* root = h.roots[k].get();
        s += "h" + std::to_string(k) + " = " + (root == h.phi.get() ? "f" : print(root, names)) +
             "\n";
    }
    return s;
}

// Runs the trace once; false with `error` when the run could not start.
// The garbage-only run also writes the verbose report (every sub-formula's intervals).
// `first` and `last` (when not 0 and npos) become the start and stop dates: steps before the
// start are ignored, the run closes at the stop; notices count steps from `first`.
bool run_monitor(const std::string& declarations, const Trace& trace, bool garbage, bool compact,
                 bool fixed_step, RunLog& log, std::string& error, size_t first = 0,
                 size_t last = std::string::npos) {
    auto date_text = [&](size_t k) {
        char b[48];
        std::snprintf(b, sizeof b, "%.17g", trace.offset + trace.dates[k] / double(UNITS));
        return std::string(b);
    };
    const std::string start = first == 0 ? "0" : date_text(first);
    const std::string stop = last == std::string::npos ? "none" : date_text(last);
    write_file("pelidor.conf", "m " + start + " " + stop + " " + (garbage ? "garb" : "nogarb") +
                                   " m.pel r " + (garbage && !compact ? "Verbose " : "Quiet ") +
                                   (fixed_step ? "FS" : "VS") + " 0 0 " + (compact ? "1" : "0") +
                                   "\n");
    write_file("m.pel", declarations);
    log = RunLog{};
    log.offset = fixed_step ? 0 : trace.offset;
    pelidor::monitor_set_observer(observe, &log);
    const uint32_t status = quiet_init("m");
    if (status != 0) {
        error = "monitor_init status " + std::to_string(status);
        pelidor::monitor_set_observer(nullptr, nullptr);
        return false;
    }
    for (size_t k = 0; k < trace.dates.size(); ++k) {
        // Any non-zero input is true: vary how truth is written.
        for (int i = 0; i < INPUTS; ++i) {
            const int truth = (k + size_t(i)) % 5 == 0 ? 256 : (k + size_t(i)) % 7 == 0 ? -1 : 1;
            monitor_set_proposition(i, trace.values[k][size_t(i)] ? truth : 0);
        }
        const double x = trace.values[k][BIG];
        monitor_set_signal(0, &x);
        log.step = k >= first ? int(k - first) : -1;
        monitor_step(log.offset + trace.dates[k] / double(UNITS));
    }
    log.step = -1;
    monitor_closure();
    pelidor::monitor_set_observer(nullptr, nullptr);
    const double* verdicts = monitor_verdicts();
    if (verdicts) log.verdicts.assign(verdicts, verdicts + monitor_hazard_count());
    // Verdicts of the reading at the end of the run are left out: the comparisons are about
    // what the steps established (options that keep less read less at the end).
    for (const Notice& n : log.notices) {
        if (n.at_end && size_t(n.position) < log.verdicts.size())
            log.verdicts[size_t(n.position)] = 0.0;
    }
    return true;
}

// Positions of a list of intervals.
std::vector<int> positions_of(const std::vector<Win>& elems) {
    std::vector<int> out;
    for (const Win& e : elems) for_span(e.lo, e.hi, e.lc, e.uc, [&](int i) { out.push_back(i); });
    return out;
}

std::string positions_text(const std::vector<int>& ps) {
    // Back to intervals, for messages.
    std::string s;
    for (size_t k = 0; k < ps.size();) {
        size_t m = k;
        while (m + 1 < ps.size() && ps[m + 1] == ps[m] + 1) ++m;
        const int a = ps[k], b = ps[m];
        s += " " + std::string((a & 1) ? "]" : "[") + num((a & 1) ? a - 1 : a) + "," +
             num((b & 1) ? b + 1 : b) + ((b & 1) ? "[" : "]");
        k = m + 1;
    }
    return s.empty() ? " (none)" : s;
}

// The reference for every trace prefix asked for, shared by the option combinations.
class References {
public:
    References(const Hazards& h, const Trace& trace) : trace_(trace) {
        const int pad = reach(h.phi.get()) + 4 * UNITS;
        lo = trace.dates[0] - pad;
        hi = trace.dates.back() + pad;
    }
    Reference& operator()(size_t last_step) {
        auto& r = refs_[last_step];
        if (!r) r = std::make_unique<Reference>(trace_, last_step, lo, hi);
        return *r;
    }
    int lo = 0, hi = 0;

private:
    const Trace& trace_;
    std::map<size_t, std::unique_ptr<Reference>> refs_;
};

// Checks one option combination's notices against the reference; returns "" when all agree.
std::string check_run(const Hazards& h, const Trace& trace, const RunLog& log, References& ref) {
    std::ostringstream err;
    const int origin = trace.dates[0];
    const int lo = ref.lo, hi = ref.hi;
    std::vector<int> seen(h.roots.size(), 0);
    for (const Notice& n : log.notices) {
        const size_t pos = size_t(n.position);
        if (pos >= h.roots.size()) return "notice for an unknown hazard position";
        ++seen[pos];
        const Form* root = h.roots[pos].get();
        const std::string tag = "h" + std::to_string(pos) + ": ";
        if (!ci_defined(root)) {
            // Never known: never detected, nothing established.
            if (n.ci_defined || n.detected || !n.result.elems.empty())
                err << tag << "expected a node that is never known, got " << n.text() << "\n";
            continue;
        }
        if (!n.ci_defined) {
            err << tag << "calculus interval undefined or off the grid\n";
            continue;
        }
        const Lo mine = ci_lower(root);
        if (mine.v != n.ci.lo || mine.c != n.ci.lc) {
            err << tag << "calculus interval lower end " << (n.ci.lc ? "[" : "]") << num(n.ci.lo)
                << ", expected " << (mine.c ? "[" : "]") << num(mine.v) << "\n";
        }
        if (!n.result.ok) err << tag << "result bound off the grid\n";
        const size_t k = n.detected ? size_t(n.step) : trace.dates.size() - 1;
        if (n.detected && n.step < 0) {
            err << tag << "detected outside a step\n";
            continue;
        }
        // An edge over an immediate operand reports the edge at the step that shows it.
        const bool immediate_edge = is_edge(root->op) && !is_delayed(root->l.get());
        const Lo up = ci_upper(root);
        if (up.v != n.ci.hi || up.c != n.ci.uc) {
            err << tag << "calculus interval upper end " << num(n.ci.hi) << (n.ci.uc ? "]" : "[")
                << ", expected " << num(up.v) << (up.c ? "]" : "[") << "\n";
        }
        auto span_at = [&](size_t step) {
            if (!established(root, origin, trace.dates[step], step)) return Win{1, 0, false, false};
            return Win{origin + n.ci.lo, trace.dates[step] + n.ci.hi, n.ci.lc,
                       n.ci.uc || immediate_edge};
        };
        const Win span = span_at(k);
        Reference& r = ref(k);
        std::vector<int> got = positions_of(n.result.elems), want, unknown, outside;
        std::vector<char> in_span(size_t(hi - lo + 1), 0);
        for_span(span.lo, span.hi, span.lc, span.uc, [&](int j) {
            if (j < lo || j > hi) return;
            in_span[size_t(j - lo)] = 1;
            const uint8_t v = r.at(root, j);
            if (v == VT) want.push_back(j);
            if (v == VU) unknown.push_back(j);
        });
        for (int j : got)
            if (j < lo || j > hi || !in_span[size_t(j - lo)]) outside.push_back(j);
        if (!unknown.empty()) {
            err << tag << "span " << window_text(span) << " at step " << k
                << " holds dates the reference cannot decide yet:" << positions_text(unknown)
                << "\n";
        }
        if (!outside.empty())
            err << tag << "result outside the span:" << positions_text(outside) << "\n";
        if (got != want) {
            err << tag << (n.detected ? "at detection step " : "at closure, step ") << k
                << ", span " << window_text(span) << ": got" << positions_text(got) << ", expected"
                << positions_text(want) << "\n";
        }
        // List shape: maximal, ordered, disjoint, not touching.
        for (size_t e = 0; e + 1 < n.result.elems.size(); ++e) {
            const Win& a = n.result.elems[e];
            const Win& b = n.result.elems[e + 1];
            if (a.hi > b.lo || (a.hi == b.lo && (a.uc || b.lc)))
                err << tag << "result elements overlap or touch: " << window_text(a) << " "
                    << window_text(b) << "\n";
        }
        if (n.detected) {
            if (n.detection_date * UNITS != trace.dates[k])
                err << tag << "detection date " << n.detection_date << "\n";
            if (!n.result.elems.empty() && n.first_occurrence * UNITS != n.result.elems.front().lo)
                err << tag << "first occurrence " << n.first_occurrence << "\n";
            if (k > 0) {
                // Not already visible one step earlier.
                const Win before = span_at(k - 1);
                std::vector<int> early;
                for_span(before.lo, before.hi, before.lc, before.uc, [&](int j) {
                    if (ref(k - 1).at(root, j) == VT) early.push_back(j);
                });
                if (!early.empty())
                    err << tag << "detected at step " << k << " but already true at step " << k - 1
                        << " on" << positions_text(early) << "\n";
            }
        }
    }
    for (size_t p = 0; p < seen.size(); ++p) {
        if (seen[p] != 1) err << "h" << p << ": reported " << seen[p] << " times\n";
    }
    if (log.verdicts.size() != h.roots.size()) {
        err << log.verdicts.size() << " verdicts for " << h.roots.size() << " hazards\n";
    } else {
        for (const Notice& n : log.notices) {
            if (log.verdicts[size_t(n.position)] != (n.detected ? 1.0 : 0.0))
                err << "h" << n.position << ": verdict " << log.verdicts[size_t(n.position)]
                    << "\n";
        }
    }
    return err.str();
}

// "date:inputs date:inputs ...", inputs as digits in the order of INPUT_NAMES.
Trace parse_trace(const std::string& text) {
    Trace t;
    std::istringstream in(text);
    for (std::string item; in >> item;) {
        const size_t colon = item.find(':');
        t.dates.push_back(int(std::stod(item.substr(0, colon)) * UNITS));
        std::array<int, COLUMNS> v{};
        for (size_t i = 0; i < COLUMNS && colon + 1 + i < item.size(); ++i)
            v[i] = item[colon + 1 + i] - '0';
        t.values.push_back(v);
    }
    return t;
}

// ---- random cases -------------------------------------------------------------------------------

// `negative`: windows of F, G, E and P may also reach to the other side of the date.
Win random_window(std::mt19937& rng, bool negative = false) {
    static const int starts[] = {0, 0, 0, 2, 4, 8, 8, 12, 16};
    static const int widths[] = {0, 2, 4, 8, 8, 12, 16};
    Win w;
    w.lo = negative && rng() % 8 == 0 ? -8 : starts[rng() % 9];
    w.hi = w.lo + widths[rng() % 7];
    if (w.hi == w.lo) {
        w.lc = w.uc = true;
    } else {
        w.lc = rng() % 3 != 0;
        w.uc = rng() % 3 != 0;
    }
    return w;
}

// `shared` (may be null) stands in for some of the leaves: one node with several consumers.
FP random_formula(std::mt19937& rng, int depth, bool edges, const FP& shared = nullptr) {
    if (depth == 0 || rng() % 5 == 0) {
        if (shared && rng() % 3 == 0) return shared;
        const int pick = int(rng() % 16);
        return leaf(pick < 2 ? EVENT_INPUT : pick < 4 ? BIG : pick % 3);
    }
    static const Op ops[] = {Op::Not,   Op::And, Op::Or,   Op::Imp, Op::F,    Op::G,  Op::E,
                             Op::P,     Op::B,   Op::U,    Op::WU,  Op::S,    Op::WS, Op::SInf,
                             Op::WSInf, Op::Top, Op::Top0, Op::Bot, Op::Bot1, Op::U,  Op::F};
    Op op = ops[rng() % (sizeof ops / sizeof ops[0])];
    if (!edges && is_edge(op)) op = Op::Not;
    auto sub = [&] { return random_formula(rng, depth - 1, edges, shared); };
    switch (op) {
    case Op::Not:
    case Op::Top:
    case Op::Top0:
    case Op::Bot:
    case Op::Bot1:
        return unary(op, sub());
    case Op::And:
    case Op::Or:
    case Op::Imp:
    case Op::U:
    case Op::WU:
    case Op::S:
    case Op::WS: {
        FP l = sub(), r = sub();
        return binary(op, l, r, random_window(rng));
    }
    case Op::SInf:
    case Op::WSInf: {
        FP l = sub(), r = sub();
        static const int xs[] = {0, 0, 2, 4, 8};
        return binary(op, l, r, Win{xs[rng() % 5], 0, rng() % 2 == 0, true});
    }
    case Op::B: {
        static const int xs[] = {0, 0, 2, 4, 8, -8};
        return unary(op, sub(), Win{xs[rng() % 6], 0, rng() % 2 == 0, true});
    }
    default: {
        const bool plain = rng() % 8 == 0;
        return unary(op, sub(), plain ? Win{} : random_window(rng, true), plain);
    }
    }
}

Trace random_trace(std::mt19937& rng) {
    static const int origins[] = {0, 0, 2, 4, 8};
    static const int gaps[] = {2, 2, 2, 4, 4, 6, 8, 16};
    Trace t;
    // Now and then a long trace, so that trimmed lists and cursors travel far.
    const int n = rng() % 8 == 0 ? 50 + int(rng() % 50) : 10 + int(rng() % 16);
    const bool unit_steps = rng() % 5 == 0;
    // Each gate opens at its own step and stays open.
    std::vector<int> opens;
    for (int g = FIRST_GATE; g < INPUTS; ++g) opens.push_back(int(rng() % size_t(n)));
    int date = unit_steps ? 0 : origins[rng() % 5];
    std::array<int, COLUMNS> v{};
    for (int k = 0; k < n; ++k) {
        if (k == 0 || rng() % 3 == 0) v[BIG] = int(rng() % 6);
        for (int i = 0; i < 3; ++i)
            if (k == 0 || rng() % 3 == 0) v[size_t(i)] = int(rng() % 2);
        v[EVENT_INPUT] = rng() % 4 == 0;
        for (int g = FIRST_GATE; g < INPUTS; ++g) v[size_t(g)] = k >= opens[size_t(g - FIRST_GATE)];
        t.dates.push_back(date);
        t.values.push_back(v);
        date += unit_steps ? UNITS : gaps[rng() % 8];
    }
    static const double offsets[] = {0, 0, 0, 0x1p20, 0x1p44};
    if (!unit_steps) t.offset = offsets[rng() % 5];
    return t;
}

class Semantics : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_.emplace("semantics");
        scratch_->install("install");
        dir_ = scratch_->path();
    }
    void TearDown() override {
        monitor_closure();
        scratch_.reset();
    }

    // Runs the formula under the four option combinations; "" when every run agrees with the
    // reference and with the others.
    std::string run_case(const FP& phi, const Trace& trace, bool all_options = true) {
        const Hazards h = hazards_of(phi, shared_);
        const std::string declarations = declarations_of(h);
        References refs(h, trace);
        std::string first_text;
        // Steps at 0, 1, 2, ... are also the dates of a fixed-step run.
        bool unit_steps = true;
        for (size_t k = 0; k < trace.dates.size(); ++k)
            unit_steps = unit_steps && trace.dates[k] == int(k) * UNITS;
        const int combos = all_options ? (unit_steps ? 5 : 4) : 1;
        for (int combo = 0; combo < combos; ++combo) {
            const bool garbage = combo & 1, compact = combo & 2, fixed_step = combo == 4;
            const std::string options = std::string(fixed_step ? "fixed step, " : "") + "garbage " +
                                        (garbage ? "1" : "0") + ", compact " +
                                        (compact ? "1" : "0");
            RunLog log;
            std::string error;
            if (!run_monitor(declarations, trace, garbage, compact, fixed_step, log, error))
                return options + ": " + error;
            std::string failure = check_run(h, trace, log, refs);
            std::string text;
            // Closure notices in position order: the reading at the end of the run sends its
            // detections first.
            std::vector<Notice> notices = log.notices;
            auto key = [](const Notice& n) {
                return n.step < 0 ? std::pair(1, n.position) : std::pair(0, 0);
            };
            std::stable_sort(notices.begin(), notices.end(),
                             [&](const Notice& a, const Notice& b) { return key(a) < key(b); });
            for (const Notice& n : notices) text += n.text() + "\n";
            if (std::getenv("PELIDOR_SEMANTICS_DUMP"))
                std::fprintf(stderr, "%s\n%s%s", options.c_str(), declarations.c_str(),
                             text.c_str());
            if (combo == 0) first_text = text;
            if (failure.empty() && text != first_text)
                failure = "differs from the plain run:\n" + text + "plain run:\n" + first_text;
            if (!failure.empty()) return options + "\n" + failure;
        }
        if (all_options && trace.dates.size() >= 4 && !unit_steps) {
            // Start date on the second step, stop date on the last but one: the run sees only
            // the steps between them.
            const size_t first = 1, last = trace.dates.size() - 2;
            Trace inner = trace;
            inner.dates.assign(trace.dates.begin() + long(first),
                               trace.dates.begin() + long(last) + 1);
            inner.values.assign(trace.values.begin() + long(first),
                                trace.values.begin() + long(last) + 1);
            References inner_refs(h, inner);
            RunLog log;
            std::string error;
            if (!run_monitor(declarations, trace, false, false, false, log, error, first, last))
                return "start and stop dates: " + error;
            std::string failure = check_run(h, inner, log, inner_refs);
            if (!failure.empty())
                return "start and stop dates at steps 1 and " + std::to_string(last) + "\n" +
                       failure;
        }
        return "";
    }

    // Smaller formula or trace that still fails, for readable reports.
    void shrink(FP& phi, Trace& trace) {
        bool progress = true;
        while (progress) {
            progress = false;
            // Sub-formulas in place of the formula.
            for (const FP& c : {phi->l, phi->r}) {
                if (c && !run_case(c, trace).empty()) {
                    phi = c;
                    progress = true;
                    break;
                }
            }
            if (progress) continue;
            // Operands replaced by their own operands or by a proposition.
            std::function<bool(FP&)> try_inner = [&](FP& node) -> bool {
                for (FP* slot : {&node->l, &node->r}) {
                    if (!*slot) continue;
                    FP keep = *slot;
                    if (!keep->l) continue;
                    for (const FP& c : {keep->l, keep->r, leaf(0)}) {
                        if (!c) continue;
                        *slot = c;
                        if (!run_case(phi, trace).empty()) return true;
                        *slot = keep;
                    }
                    if (try_inner(*slot)) return true;
                }
                return false;
            };
            if (try_inner(phi)) {
                progress = true;
                continue;
            }
            // Shorter traces.
            while (trace.dates.size() > 1) {
                Trace t = trace;
                t.dates.pop_back();
                t.values.pop_back();
                if (run_case(phi, t).empty()) break;
                trace = t;
                progress = true;
            }
            for (size_t k = 1; k < trace.dates.size(); ++k) {
                Trace t = trace;
                t.dates.erase(t.dates.begin() + long(k));
                t.values.erase(t.values.begin() + long(k));
                if (!run_case(phi, t).empty()) {
                    trace = t;
                    progress = true;
                    --k;
                }
            }
        }
    }

    std::optional<pelidor::testing::ScratchFolder> scratch_;
    fs::path dir_;
    FP shared_; // sub-formula declared as an alias of its own, when the formula uses it
};

// Longer hunts: PELIDOR_SEMANTICS_CASES and PELIDOR_SEMANTICS_SEED override the fixed run.
int env_or(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

TEST_F(Semantics, RandomFormulasAgreeWithTheReference) {
    std::mt19937 rng(uint32_t(env_or("PELIDOR_SEMANTICS_SEED", 20261216)));
    const int cases = env_or("PELIDOR_SEMANTICS_CASES", 150);
    int failures = 0;
    for (int c = 0; c < cases && failures < 3; ++c) {
        shared_ = rng() % 2 ? random_formula(rng, 2, true) : nullptr;
        if (shared_ && !shared_->l) shared_ = nullptr;
        FP phi = random_formula(rng, env_or("PELIDOR_SEMANTICS_DEPTH", 3), true, shared_);
        Trace trace = random_trace(rng);
        std::string failure = run_case(phi, trace);
        if (failure.empty()) continue;
        ++failures;
        shrink(phi, trace);
        ADD_FAILURE() << "case " << c << "\n"
                      << declarations_of(hazards_of(phi, shared_))
                      << "\ntrace (date:pa pb pc ev ga gb gc gd x): " << trace_text(trace) << "\n"
                      << run_case(phi, trace);
    }
}

} // namespace

namespace {

// Monitor faults the random run found, in their smallest form, kept once fixed.
TEST_F(Semantics, FoundCasesStayFixed) {
    struct Case {
        const char* what;
        FP phi;
        const char* trace;
    };
    const Case cases[] = {
        // Compact mode: an edge and a negation over an event proposition read the event's list,
        // which the event kept only when some parent asked for it.
        {"Bot1 over an event", unary(Op::Bot1, leaf(EVENT_INPUT)),
         "0.25:00010000 8.25:01011000 8.5:01011000"},
        {"negated event", unary(Op::Not, leaf(EVENT_INPUT)), "0.5:11010000"},
        // Bot1 over an operand established from ]-0.75 on reported [-0.75, -0.75], a date
        // outside the hazard's span (which starts open at -0.75) and before the first step.
        {"Bot1 at an open start", unary(Op::Bot1, unary(Op::B, leaf(0), Win{8, 0, false, true})),
         "0.25:01100000 1:01100000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_case(c.phi, parse_trace(c.trace)), "") << c.what;
    }
}

} // namespace

namespace {

// Declarations over the test's inputs with the given hazard lines.
std::string declarations_with(const std::string& hazards) {
    std::string s;
    for (int i = 0; i < INPUTS; ++i)
        s += std::string(INPUT_NAMES[i]) + (i == EVENT_INPUT ? "^\n" : "\n");
    return s + "*\nx\n*\nw [2] x 'double_cst' 3\nbig = '>' w\nold = '>' (V[-5] w)\n*\n" + hazards;
}

// The run starts at its first observation: windows reaching before it read only the run, and a
// value that needs dates before the run stays undecided rather than false.
TEST_F(Semantics, PastWindowsSeeTheRunFromItsFirstObservation) {
    struct Case {
        const char* what;
        const char* hazard;
        const char* trace; // date:pa pb pc ev ga gb gc gd x
        bool detected;
        double first_occurrence, detection_date;
    };
    const Case cases[] = {
        // The left operand holds from the start, so the witness at 0 carries the since to 11.
        {"since keeps its first witness", "h = ! ((P[0,10] pa) S[0,>=] pa)", "0:1 1:0 13:0", true,
         11, 13},
        {"window at the start", "h = pb & (! (P[0,5] pa))", "0:00 2:01", true, 2, 2},
        {"since longer than the run", "h = ! (pa S[0,100] pb)", "0:11 1:00 13:00", true, 1, 1},
        {"past always from the start", "h = P[0,10] (! pa)", "0:1 5:1 20:1", false, 0, 0},
        {"B from the start", "h = ga & (! (B[0,<=] pa))", "0:00001 3:10001", true, 0, 0},
        // Values five units back do not exist before 5: P waits for its whole window there.
        {"P over a value needing the past", "h = ! (P[0,2] old)", "0:000000000 9:000000000", true,
         7, 9},
        // B would need every date from the origin on: it never decides, nothing is detected.
        {"B over a value needing the past", "h = ! (B[0,<=] old)", "0:000000000 9:000000000", false,
         0, 0},
        {"unbounded since over it", "h = ! (pa S[1,>=] old)", "0:100000000 9:100000000", false, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int combo = 0; combo < 4; ++combo) {
            RunLog log;
            std::string error;
            ASSERT_TRUE(run_monitor(declarations_with(std::string(c.hazard) + "\n"),
                                    parse_trace(c.trace), combo & 1, combo & 2, false, log, error))
                << error;
            ASSERT_EQ(log.notices.size(), 1u);
            const Notice& n = log.notices[0];
            EXPECT_EQ(n.detected, c.detected) << n.text();
            if (!c.detected || !n.detected) continue;
            EXPECT_EQ(n.first_occurrence, c.first_occurrence);
            EXPECT_EQ(n.detection_date, c.detection_date);
        }
    }
}

// Scoped recurrence and response patterns over traces built to satisfy them from the first date
// on: a correct monitor never fires. Scopes open with q at the run's first date.
TEST_F(Semantics, ScopedPatternsStayCleanOnTracesThatSatisfyThem) {
    constexpr int PA = 0, PB = 1, PC = 2, GA = 4; // p, q, r, s
    const int b = 10, a = 3;
    auto dates = [](Trace& t, int date, std::array<int, COLUMNS> v) {
        t.dates.push_back(date * UNITS);
        t.values.push_back(v);
    };
    std::mt19937 rng(20261216);
    auto in = [&](int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); };
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        // Recurrence: p (or q) at most b apart; q opens scopes, r closes them.
        Trace rec;
        // Response: every p answered by s within [a, b], every s answering a p.
        Trace resp;
        int t = 0;
        dates(rec, 0, {0, 1, 0});
        dates(resp, 0, {0, 1, 0});
        int tr = 0;
        for (int k = 0; k < 30; ++k) {
            t += in(1, b - 1);
            std::array<int, COLUMNS> v{};
            v[PA] = 1;
            if (k % 7 == 6) v[PB] = 1;
            if (k % 5 == 4 && !v[PB]) v[PC] = 1;
            dates(rec, t, v);
            dates(rec, t + 1, {});
            ++t;
            tr += in(1, 4);
            std::array<int, COLUMNS> p{};
            p[PA] = 1;
            if (k % 7 == 6) p[PB] = 1;
            dates(resp, tr, p);
            const int d = in(a, b - 1);
            dates(resp, tr + 1, {});
            std::array<int, COLUMNS> s{};
            s[GA] = 1;
            if (k % 5 == 4) s[PC] = 1;
            dates(resp, tr + d, s);
            dates(resp, tr + d + 1, {});
            tr += d + 1;
        }
        const std::string scope = "((pc & (! pb)) & (B[0,<=] pb))";
        const std::string recurrence =
            "h = ! (" + scope + " -> ((P[0," + std::to_string(b) + "] (pa | pb)) S[0,>=] pb))\n";
        const std::string response = "resp = (ga -> (P[" + std::to_string(a) + "," +
                                     std::to_string(b) + "] pa)) & (! ((! ga) S[" +
                                     std::to_string(b) + ",>=] pa))\n";
        const std::string responding = "h = ! (" + scope + " -> (resp S[0,>=] pb))\n";
        struct Run {
            std::string declarations;
            const Trace& trace;
        } runs[] = {{declarations_with(recurrence), rec}, {declarations_with(responding), resp}};
        for (const Run& r : runs) {
            std::string decl = r.declarations;
            // The response alias goes with the aliases.
            if (&r.trace == &resp) decl.insert(decl.find("*\nh ="), response);
            for (int combo = 0; combo < 4; ++combo) {
                RunLog log;
                std::string error;
                ASSERT_TRUE(run_monitor(decl, r.trace, combo & 1, combo & 2, false, log, error))
                    << error;
                ASSERT_EQ(log.notices.size(), 1u);
                EXPECT_FALSE(log.notices[0].detected) << decl << trace_text(r.trace) << "\n"
                                                      << log.notices[0].text();
            }
        }
    }
}

} // namespace
