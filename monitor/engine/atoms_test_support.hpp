// Helpers of the leaf, application and connective tests: a run driven step by step through the
// evaluation cycle, lists written in bracket notation, a "double" type whose equality answers
// three ways (0 greater, 1 equal, 2 less) like the library's, and scripted test operands whose
// result lists are revealed window by window from a fixed set of spans or pieces.
#pragma once

#include "monitor/engine/atoms.hpp"
#include "monitor/engine/engine_test_support.hpp"

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace pelidor::test {

inline int three_way_equal(const void* a, const void* b) {
    const double x = *static_cast<const double*>(a), y = *static_cast<const double*>(b);
    return x > y ? 0 : x == y ? 1 : 2;
}
inline TypeRecord g_real{"double", three_way_equal, slot_copy, 0, slot_print};
inline const TypeRecord* const g_real1[] = {&g_real};
inline const TypeRecord* const g_real2[] = {&g_real, &g_real};

// "[1, 4[ [6, 7]"; valued elements carry their slots: "[1, 3[=3 [3, 3]=5".
inline std::string show_list(const ElemList& l, int width = 0) {
    std::string s;
    for (const Elem* e = l.first; e; e = e->next) {
        if (!s.empty()) s += ' ';
        s += show(*e);
        for (int k = 0; k < width; ++k) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s%g", k == 0 ? "=" : ",", e->values[k]);
            s += buf;
        }
    }
    return s;
}
inline std::string show_node(const FormulaNode& n) {
    return show_list(n.result, n.width);
}

// A span of a scripted operand: [lo, hi] with its closedness; `value` for valued operands.
struct Span {
    double lo;
    bool lo_closed;
    double hi;
    bool hi_closed;
    double value = 0.0;
};

// Scripts of the test operands, by node.
inline std::map<const FormulaNode*, std::vector<Span>> g_scripts;

// Evaluator of a scripted operand: the known-interval step, then every scripted span clipped to
// the new window, merged into the result list as the real evaluators do.
inline void eval_scripted(FormulaNode& n) {
    if (!known_interval_step(n)) return;
    const Elem& w = *n.known;
    for (const Span& s : g_scripts[&n]) {
        Elem raw{};
        make_interval(apf_from_double(s.hi), apf_from_double(s.lo), raw, s.lo_closed, s.hi_closed);
        if (raw.lower_state == LOWER_EMPTY) continue;
        Elem clip{};
        elem_intersect(w, clip, raw);
        if (n.width > 0)
            elem_list_append_valued_merge(pending_list(), n.shape, clip, &s.value);
        else
            pending_append_merge(clip);
    }
    if (n.width > 0)
        pending_splice_valued(n.result, n.shape);
    else
        pending_splice(n.result);
}

// A delayed operand whose calculus interval is [lower, upper] relative to origin and now.
inline FormulaNode* scripted_node(std::vector<Span> spans, int width, double ci_lower,
                                  bool ci_lower_closed, double ci_upper, bool ci_upper_closed) {
    FormulaNode* n = create_node();
    n->kind = KIND_ATOM;
    n->delayed = 1;
    if (width > 0) {
        n->value_types = new const TypeRecord* [1] { &g_real };
        n->width = 1;
        n->shape = ValueShape{1, 1, n->value_types};
        if (engine.largest_width < 1) engine.largest_width = 1;
    }
    apf_assign(n->ci->lower, apf_from_double(ci_lower));
    apf_assign(n->ci->upper, apf_from_double(ci_upper));
    n->ci->lower_state = ci_lower_closed ? LOWER_CLOSED : LOWER_OPEN;
    n->ci->upper_closed = ci_upper_closed ? 1 : 0;
    n->eval = eval_scripted;
    g_scripts[n] = std::move(spans);
    return n;
}

class RunFixture : public EngineFixture {
protected:
    void TearDown() override {
        EngineFixture::TearDown();
        g_scripts.clear();
    }
    static void add_hazard(FormulaNode* n) { mitl_ldc_append(n, engine.hazards); }
    // Prepares the run; the first step gives every node its origin.
    void prepare() {
        ASSERT_EQ(engine_prepare(nullptr), 1);
        first_step_ = true;
    }
    // One step at date t: origin on the first one, the cycle, trimming, recycling.
    void step(double t) {
        apf_assign(engine.current_date, apf_from_double(t));
        if (first_step_) {
            for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next)
                apf_assign(c->node->origin, engine.current_date);
            first_step_ = false;
        }
        evaluation_cycle();
        trim_lists();
        apf_collect();
    }
    // Runs the steps at the given dates and returns the node's list.
    std::string run(FormulaNode* node, std::initializer_list<double> dates) {
        add_hazard(node);
        prepare();
        for (double t : dates) step(t);
        return show_node(*node);
    }
    // Gives every node the origin `t` before the first step (a run that starts earlier).
    void set_origin(double t) {
        Apf* o = apf_from_double(t);
        for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next)
            apf_assign(c->node->origin, o);
        first_step_ = false;
    }

    bool first_step_ = true;
};

} // namespace pelidor::test
