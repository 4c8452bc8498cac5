// The formula trace of the query table: after every detection pass, the intervals on which each
// hazard (and, with Verbose, each boolean alias) holds that are new or grew since the pass
// before, taken before the lists are trimmed, so that a reader can keep the whole run. A sparse
// observer hears only of the passes that change what it keeps (the first of the run, those with
// pieces, the closing one): the others cost a few comparisons.
#include "monitor/block/formula_trace.hpp"

#include "monitor/engine/node.hpp"
#include "monitor/exact/apf.hpp"
#include "monitor/exact/time_scale.hpp"
#include "monitor/intervals/elem.hpp"
#include "monitor/lifecycle/monitor.hpp"
#include "monitor/report/report.hpp"

#include <charconv>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace pelidor {
namespace {

struct Traced {
    FormulaNode* node;
    const ElemList* result;    // of the node evaluated for it
    Apf* sent_upper = nullptr; // counted: upper bound of the last interval sent
    bool sent_closed = false;
    // A formula whose hazards are all detected is no longer evaluated for them: its trace ends
    // there, with the decided span it had, even when a twin's hazards keep the shared
    // evaluation going (share.cpp).
    bool ended = false;
    Elem decided{}; // counted bounds once ended
};

struct TraceState {
    pelidor_step_fn fn = nullptr;
    void* user = nullptr;
    bool sparse = false;
    bool built = false;        // formulas of the open run listed
    bool quiet_ready = false;  // sparse, and a record of the open run was sent
    int32_t pending_seen = -1; // engine.pending_hazards when the traces were last checked
    std::vector<Traced> traced;
    std::vector<PelidorFormula> formulas;
    std::deque<std::string> names; // stable addresses
    std::vector<PelidorPiece> pieces;
    std::vector<PelidorInterval> decided;
    std::deque<std::string> texts; // exact bounds of the record being sent; reused
    std::size_t used = 0;
    std::vector<const Elem*> walk;
};
TraceState trace;

// Copies into a kept string, so once the strings have grown no step allocates for its texts.
const char* text(std::string_view s) {
    if (trace.used == trace.texts.size()) trace.texts.emplace_back();
    trace.texts[trace.used].assign(s);
    return trace.texts[trace.used++].c_str();
}

// Dates as the verdicts give them: in the decimal reading of time (whole ticks inside), the
// date in the user's units with its exact decimal text; fixed-step runs count steps.
PelidorBound bound(const Apf* a) {
    if (!a) return PelidorBound{0.0, ""};
    if (!time_setting().decimal) return PelidorBound{apf_to_double(a), text(apf_to_hex(a))};
    if (apf_max && apf_compare(a, apf_max) == APF_EQUAL)
        return PelidorBound{apf_to_double(a), text("+oo")};
    if (!time_scale().decimal) {
        const double steps = apf_to_double(a);
        char buffer[64];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, steps).ptr;
        return PelidorBound{steps,
                            text(std::string_view(buffer, static_cast<std::size_t>(end - buffer)))};
    }
    double value;
    const TimeText t = time_date_text(time_number(a), value);
    return PelidorBound{value, text(t.text)};
}

// bound(a).value without its text.
double date_value(const Apf* a) {
    if (!a) return 0.0;
    if (!time_setting().decimal || !time_scale().decimal ||
        (apf_max && apf_compare(a, apf_max) == APF_EQUAL))
        return apf_to_double(a);
    return time_date_value(time_number(a));
}

PelidorInterval interval(const Elem& e) {
    PelidorInterval i{};
    i.lower = i.upper = PelidorBound{0.0, ""};
    i.empty = elem_is_empty(e) || !e.lower || !e.upper ? 1 : 0;
    if (i.empty) return i;
    i.lower_closed = e.lower_state == LOWER_CLOSED ? 1 : 0;
    i.upper_closed = e.upper_closed ? 1 : 0;
    i.lower = bound(e.lower);
    i.upper = bound(e.upper);
    return i;
}

int32_t first_hazard(const FormulaNode& n) {
    if (!n.hazard_set) return -1;
    for (int32_t w = 0; w < engine.hazard_words; ++w) {
        const uint32_t bits = n.hazard_set[w];
        if (bits) return w * 32 + __builtin_ctz(bits);
    }
    return -1;
}

void add(FormulaNode* node, const std::string& name, int32_t alias, int32_t hazard) {
    trace.names.push_back(name);
    trace.traced.push_back(Traced{node, &evaluated(*node).result});
    trace.formulas.push_back(PelidorFormula{nullptr, alias, hazard});
}

// Hazards in declaration order, then (Verbose) the named boolean formulas that serve them and
// keep a result list, in evaluation order.
void build() {
    trace.built = true;
    const ReportContext& ctx = report_context();
    for (int32_t k = 0; k < static_cast<int32_t>(ctx.hazards.size()); ++k)
        add(ctx.hazards[k].node, ctx.hazards[k].name, 0, k);
    if (ctx.verbose && engine.written_order) {
        for (mitl_ldc_elem* c = engine.written_order->first; c; c = c->next) {
            FormulaNode* n = c->node;
            if (!n->name || n->hazard_name || n->kind == KIND_ATOM || n->width != 0) continue;
            if (engine.compact_mode && !n->list_required) continue; // no list kept
            add(n, n->name, 1, first_hazard(*n));
        }
    }
    for (std::size_t i = 0; i < trace.formulas.size(); ++i)
        trace.formulas[i].name = trace.names[i].c_str();
}

// True while some pending hazard depends on the node as written.
bool serves_pending_hazard(const FormulaNode& n) {
    if (!n.hazard_set || !engine.active) return false;
    for (int32_t w = 0; w < engine.hazard_words; ++w)
        if (n.hazard_set[w] & engine.active[w].bits) return true;
    return false;
}

void end_trace(Traced& t) {
    const Elem& known = *evaluated(*t.node).known;
    t.ended = true;
    t.decided.lower_state = known.lower_state;
    t.decided.upper_closed = known.upper_closed;
    apf_assign(t.decided.lower, known.lower);
    apf_assign(t.decided.upper, known.upper);
}

void reset() {
    for (Traced& t : trace.traced) {
        apf_assign(t.sent_upper, nullptr);
        apf_assign(t.decided.lower, nullptr);
        apf_assign(t.decided.upper, nullptr);
    }
    trace.traced.clear();
    trace.formulas.clear();
    trace.names.clear();
    trace.built = false;
    trace.quiet_ready = false;
    trace.pending_seen = -1;
}

// True when e reaches past the last interval sent of t.
bool beyond_sent(const Traced& t, const Elem& e) {
    if (!t.sent_upper) return true;
    // Numbers do not change while counted: the bound sent itself is equal.
    const int c = e.upper == t.sent_upper ? APF_EQUAL : apf_compare(e.upper, t.sent_upper);
    return !(c == APF_LESS || (c == APF_EQUAL && (!e.upper_closed || t.sent_closed)));
}

// True when this pass gives no piece and ends no trace; false may also mean a bound equal to
// the one sent (send_step compares them).
bool quiet_pass() {
    // Traces end only when a hazard is detected.
    if (engine.pending_hazards != trace.pending_seen) return false;
    for (const Traced& t : trace.traced) {
        const Elem* last = t.result->last;
        if (last && !t.ended &&
            (!t.sent_upper || last->upper != t.sent_upper ||
             (last->upper_closed && !t.sent_closed)))
            return false;
    }
    return true;
}

// The intervals of t's list that reach past the last one sent, in date order.
void collect(Traced& t, int32_t index) {
    if (t.ended) return;
    const ElemList& list = *t.result;
    trace.walk.clear();
    for (const Elem* e = list.last; e && beyond_sent(t, *e); e = e->prev) trace.walk.push_back(e);
    for (auto it = trace.walk.rbegin(); it != trace.walk.rend(); ++it)
        trace.pieces.push_back(PelidorPiece{index, interval(**it)});
    if (list.last && !trace.walk.empty()) {
        apf_assign(t.sent_upper, list.last->upper);
        t.sent_closed = list.last->upper_closed != 0;
    } else if (list.last && t.sent_upper && list.last->upper != t.sent_upper &&
               apf_compare(list.last->upper, t.sent_upper) == APF_EQUAL) {
        apf_assign(t.sent_upper, list.last->upper); // the same bound: quiet_pass sees it as sent
    }
}

__attribute__((noinline)) void send_step(bool final) {
    if (!trace.built) build();
    trace.used = 0;
    trace.pieces.clear();
    trace.decided.clear();
    for (std::size_t i = 0; i < trace.traced.size(); ++i) {
        Traced& t = trace.traced[i];
        collect(t, static_cast<int32_t>(i));
        // Evaluated in this pass; the next ones evaluate it for no hazard of its own.
        if (!t.ended && !final && !serves_pending_hazard(*t.node)) end_trace(t);
    }
    trace.pending_seen = engine.pending_hazards;
    if (trace.quiet_ready && !final && trace.pieces.empty()) return;
    trace.quiet_ready = trace.sparse; // a record of the run was sent
    if (final) {
        for (const Traced& t : trace.traced)
            trace.decided.push_back(interval(t.ended ? t.decided : *evaluated(*t.node).known));
    }
    PelidorStep s{};
    s.size = sizeof s;
    s.final = final ? 1 : 0;
    s.fixed_step = report_context().fixed_step ? 1 : 0;
    if (final || !trace.pieces.empty())
        s.date = bound(engine.current_date);
    else
        s.date = PelidorBound{date_value(engine.current_date), ""};
    s.formula_count = static_cast<int32_t>(trace.formulas.size());
    s.formulas = trace.formulas.data();
    s.decided = final ? trace.decided.data() : nullptr;
    s.piece_count = static_cast<int32_t>(trace.pieces.size());
    s.pieces = trace.pieces.data();
    trace.fn(&s, trace.user);
    if (final) reset();
}

void on_step(bool final, void*) {
    if (trace.quiet_ready && !final && quiet_pass()) return;
    if (trace.fn) send_step(final);
}

void install(pelidor_step_fn fn, void* user, bool sparse) {
    if (!fn) reset();
    trace.fn = fn;
    trace.user = fn ? user : nullptr;
    trace.sparse = fn && sparse;
    trace.quiet_ready = false;
    monitor_set_step_observer(fn ? on_step : nullptr, nullptr);
}

} // namespace

void formula_trace_set_observer(pelidor_step_fn fn, void* user) {
    install(fn, user, false);
}

void formula_trace_set_sparse_observer(pelidor_step_fn fn, void* user) {
    install(fn, user, true);
}

} // namespace pelidor
