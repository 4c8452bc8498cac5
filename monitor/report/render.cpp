// Formula printers (a handful of layouts), the operator printer of every construct, intervals,
// result lists and the two validity listings. Printers only read nodes; the walks set and clear
// the nodes' visited marks. Dates and time bounds are shown in the user's units (time_scale.hpp):
// as doubles with "%g" in the binary reading, as the exact decimals in the decimal one.
#include "monitor/report/render.hpp"

#include "monitor/exact/time_scale.hpp"
#include "monitor/report/report.hpp"
#include "monitor/stream/html.hpp"
#include "monitor/stream/report_stream.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace pelidor {
namespace {

// Writes into the report stream use the report stream's own writers.
std::FILE* sink(std::FILE* out) {
    // The result is null exactly when the text belongs to the report stream, so write_interval can
    // tell the two kinds of stream apart by a plain null test.
    return out == report_stream() ? nullptr : out;
}

// An exact number as a double; zero is always +0 (a negated zero must not print "-0").
double num(const Apf* a) {
    // A missing number reads as 0, so callers may pass bounds that were never stored.
    if (a == nullptr || apf_is_zero(a)) return 0.0;
    return apf_to_double(a);
}
double negated(const Apf* a) {
    double d = num(a);
    // Negating 0.0 gives -0.0, which "%g" prints as "-0"; zero is therefore returned as it is,
    // while 5 becomes -5.
    return d == 0.0 ? 0.0 : -d;
}
// Texts of a time bound and of a date.
TimeText span(double v) {
    return time_span_text(v);
}
TimeText date(double v) {
    return time_date_text(v);
}

// Open ends use the outward-facing bracket: an interval open below and closed above reads ]2, 5].
const char* lower_bracket(uint8_t lower_state) {
    return lower_state == LOWER_CLOSED ? "[" : "]";
}
const char* upper_bracket(uint8_t upper_closed) {
    return upper_closed ? "]" : "[";
}

// Operator bounds; a node built without them prints as [0, 0].
const Elem& bounds_of(const FormulaNode& n) {
    // The fallback is a static constant, so the returned reference stays valid after the call. Its
    // null bounds turn into 0 through num.
    static const Elem none{LOWER_CLOSED, 1, nullptr, nullptr, nullptr, nullptr, nullptr};
    return n.bounds ? *n.bounds : none;
}

// Names come from the specification: written as text, never as markup.
std::string function_name(const UserFunction* f) {
    return f ? html_text(f->name) : std::string();
}

// "<SUB>" interval "</SUB>" of a future window, as stored.
void write_window(std::FILE* out, const char* head, const FormulaNode& n) {
    const Elem& b = bounds_of(n);
    // Takes the bounds in stored order: a closed lower bound 0 and an open upper bound 5, under
    // head "F", give F[0, 5[ with the interval as a subscript, if spans print unscaled.
    render_printf(out, "%s<SUB>%s%s, %s%s</SUB> ", head, lower_bracket(b.lower_state),
                  span(num(b.lower)).text, span(num(b.upper)).text, upper_bracket(b.upper_closed));
}

// A past window stored as offsets [-b, -a], shown as [a, b]: each bracket follows the bound
// it now stands beside.
void write_mirrored_window(std::FILE* out, const char* head, const FormulaNode& n) {
    const Elem& b = bounds_of(n);
    // Negation swaps the ends, so values and brackets must be swapped together. Stored [-5, -2[
    // has an open upper end at -2: it is written first as "]2", then the closed lower end -5
    // follows as "5]", which gives ]2, 5].
    render_printf(out, "%s<SUB>%s%s, %s%s</SUB> ", head, b.upper_closed ? "[" : "]",
                  span(negated(b.upper)).text, span(negated(b.lower)).text,
                  b.lower_state == LOWER_CLOSED ? "]" : "[");
}

void write_formula_or_name(std::FILE* out, const FormulaNode* n) {
    // write_reference takes a reference, so a null node has to stop here; it prints nothing.
    if (n) write_reference(out, *n);
}

// "( ", reference text, " )" unless the operand prints by name alone.
void write_operand(std::FILE* out, const FormulaNode* operand, bool bare) {
    // A missing operand leaves no trace, not even an empty pair of parentheses.
    if (!operand) return;
    if (bare) {
        write_reference(out, *operand);
        return;
    }
    render_write(out, "( ");
    write_reference(out, *operand);
    render_write(out, " )");
}

// ---- Formula printers (layouts) ----------------------------------------------------------------

void print_atom_layout(std::FILE* out, const FormulaNode& n) {
    out = sink(out);
    // A nameless atom is shown by its input index, for example p_3. write_formula also falls back
    // on this layout when a node has no formula printer at all.
    if (n.name)
        render_write(out, html_text(n.name).c_str());
    else
        render_printf(out, "p_%d", n.input_index);
}

void print_prefix_layout(std::FILE* out, const FormulaNode& n) {
    out = sink(out);
    write_operator(out, n);
    const FormulaNode* a = written_first(n);
    // An array goes without the extra parentheses because its own layout already writes a pair, or
    // because its name stands for it. The null test on the operand must come before its kind is
    // read.
    write_operand(out, a, a && (a->kind == KIND_ATOM || a->kind == KIND_ARRAY));
}

void print_infix_layout(std::FILE* out, const FormulaNode& n) {
    out = sink(out);
    const FormulaNode* a = written_first(n);
    const FormulaNode* b = written_second(n);
    // Only atoms stand bare beside an infix operator. Any other operand is wrapped, even one that
    // prints by name, so nested infix formulas keep their grouping without precedence rules.
    write_operand(out, a, a && a->kind == KIND_ATOM);
    write_operator(out, n);
    write_operand(out, b, b && b->kind == KIND_ATOM);
}

void print_array_layout(std::FILE* out, const FormulaNode& n) {
    out = sink(out);
    render_write(out, "(");
    // An array without a component list still prints its parentheses, as "()".
    if (const mitl_ldc* components = written_components(n)) {
        for (const mitl_ldc_elem* c = components->first; c; c = c->next) {
            write_formula_or_name(out, c->node);
            if (c->next) render_write(out, ", ");
        }
    }
    render_write(out, ")");
}

// Operand of an inline comparison: a name as is, any other formula in parentheses.
void write_comparand(std::FILE* out, const FormulaNode* operand) {
    // The test is on the name, not on the kind as in the infix layout: a named formula prints as
    // that name alone, so it needs no parentheses, while a nameless atom gets them.
    write_operand(out, operand, operand && operand->name != nullptr);
}

// An inline comparison as written: the two components of the array under its predicate (under
// the negation for "!=").
void write_comparison(std::FILE* out, const FormulaNode& n, PrintForm which) {
    static const char* const symbols[] = {"&lt;", "&lt;=", "&gt;", "&gt;=", "==", "!="};
    out = sink(out);
    // For "!=" the node itself is the negation, so the predicate sits one level further down; for
    // the other forms the node is the predicate.
    const FormulaNode* apply = which == PRINT_COMPARE_NE ? written_first(n) : &n;
    const FormulaNode* array = apply ? written_first(*apply) : nullptr;
    const mitl_ldc* components = array ? written_components(*array) : nullptr;
    const mitl_ldc_elem* a = components ? components->first : nullptr;
    const mitl_ldc_elem* b = a ? a->next : nullptr;
    // With fewer than two components nothing is printed. Every step above passes null on, so this
    // one test covers a break anywhere in the chain.
    if (!a || !b) return;
    // Only the ">=" form prints its components in reverse: an array (x, y) appears as y >= x,
    // whereas the other forms show x first.
    if (which == PRINT_COMPARE_GE) std::swap(a, b);
    write_comparand(out, a->node);
    // The table is indexed by distance from PRINT_COMPARE_LT, so its entries must keep the order
    // of the enumeration: offset 0 is "<" and offset 5 is "!=". The symbols are already escaped
    // for HTML.
    render_printf(out, " %s ", symbols[which - PRINT_COMPARE_LT]);
    write_comparand(out, b->node);
}

// A printer receives only the stream and the node, so the comparison is fixed at compile time;
// each instantiation gives a separate function for the table.
template <PrintForm which>
void print_comparison_layout(std::FILE* out, const FormulaNode& n) {
    write_comparison(out, n, which);
}

void print_count_layout(std::FILE* out, const FormulaNode& n) {
    out = sink(out);
    write_operator(out, n);
    if (const CountCondition* c = n.count_condition) {
        render_write(out, "{");
        // The range form prints as {[2,5]} from i and j; otherwise a single threshold k is shown,
        // as in { < 3}. A comparison that is neither less nor greater prints as "=".
        if (c->range_form) {
            render_printf(out, "[%d,%d]", c->i, c->j);
        } else {
            const char* op = c->comparison == COUNT_LESS      ? " < "
                             : c->comparison == COUNT_GREATER ? " > "
                                                              : " = ";
            render_printf(out, "%s%d", op, c->k);
        }
        render_write(out, "}");
    }
    const Elem& b = bounds_of(n);
    // A missing bound counts as zero, so a node without bounds and one with a stored [0, 0] both
    // print no window. The brackets play no part in this test.
    const bool zero_window =
        (!b.lower || apf_is_zero(b.lower)) && (!b.upper || apf_is_zero(b.upper));
    if (!zero_window) {
        render_printf(out, "<SUB>%s%s, %s%s</SUB> ", lower_bracket(b.lower_state),
                      span(num(b.lower)).text, span(num(b.upper)).text,
                      upper_bracket(b.upper_closed));
    }
    const FormulaNode* a = written_first(n);
    if (!a) return;
    // The operator text may end right at "}" or "N", so an atom needs a space before it; other
    // operands bring their own parentheses.
    if (a->kind == KIND_ATOM) {
        render_write(out, " ");
        write_reference(out, *a);
    } else {
        write_operand(out, a, false);
    }
}

void print_bracket_layout(std::FILE* out, const FormulaNode& n) {
    out = sink(out);
    const Elem& b = bounds_of(n);
    // A lower state other than 0 or 1 prints no opening bracket, and an upper_closed of 2 below
    // ends the text without a closing one, so a formula can carry a bracket on one side only.
    if (b.lower_state == 1)
        render_write(out, " [");
    else if (b.lower_state == 0)
        render_write(out, " ]");
    const FormulaNode* a = written_first(n);
    const bool atom = a && a->kind == KIND_ATOM;
    // A missing operand counts as a non-atom here and leaves an empty "()".
    if (!atom) render_write(out, "(");
    write_formula_or_name(out, a);
    if (!atom) render_write(out, ")");
    if (b.upper_closed == 2) return;
    render_write(out, b.upper_closed ? "] " : "[ ");
}

// ---- Operator printers -------------------------------------------------------------------------

#define FIXED_OPERATOR(fn, text)                                                                   \
    void fn(std::FILE* out, const FormulaNode&) {                                                  \
        render_write(sink(out), text);                                                             \
    }

// Operators without parameters ignore the node. The spaces are part of the text: infix operators
// carry one on both sides, prefix operators only after, and "N" has none because the count
// condition or window follows directly.
FIXED_OPERATOR(op_n, "N")
FIXED_OPERATOR(op_not, "! ")
FIXED_OPERATOR(op_or, " | ")
FIXED_OPERATOR(op_and, " & ")
FIXED_OPERATOR(op_dat, " D@ ")
FIXED_OPERATOR(op_implies, " -> ")
FIXED_OPERATOR(op_top, "Top ")
FIXED_OPERATOR(op_top0, "Top0 ")
FIXED_OPERATOR(op_bot, "Bot ")
FIXED_OPERATOR(op_bot1, "Bot1 ")
FIXED_OPERATOR(op_last, "Last ")
FIXED_OPERATOR(op_hash, "# ")
FIXED_OPERATOR(op_lc, "LC ")
FIXED_OPERATOR(op_li, "LI ")
#undef FIXED_OPERATOR

void op_until(std::FILE* out, const FormulaNode& n) {
    // The leading space in the head separates an infix operator from its left operand; prefix
    // heads such as "F" begin without one.
    write_window(sink(out), " U", n);
}
void op_weak_until(std::FILE* out, const FormulaNode& n) {
    write_window(sink(out), " WU", n);
}
void op_f(std::FILE* out, const FormulaNode& n) {
    write_window(sink(out), "F", n);
}
void op_g(std::FILE* out, const FormulaNode& n) {
    write_window(sink(out), "G", n);
}
void op_e(std::FILE* out, const FormulaNode& n) {
    write_window(sink(out), "E", n);
}
void op_since(std::FILE* out, const FormulaNode& n) {
    // Past operators store negative offsets, so they must go through the mirrored writer;
    // write_window would show the minus signs and the bounds in reverse order.
    write_mirrored_window(sink(out), " S", n);
}
void op_weak_since(std::FILE* out, const FormulaNode& n) {
    write_mirrored_window(sink(out), " WS", n);
}
void op_p(std::FILE* out, const FormulaNode& n) {
    write_mirrored_window(sink(out), "P", n);
}

// Since over all the past from an offset: the one stored bound, negated.
void write_unbounded_since(std::FILE* out, const char* head, const FormulaNode& n) {
    const Elem& b = bounds_of(n);
    // Only the lower bound is read: a closed -3 prints as [3, followed by infinity. The infinite
    // end is always open.
    render_printf(sink(out), "%s<SUB>%s%s, &#8734[</SUB> ", head, lower_bracket(b.lower_state),
                  span(negated(b.lower)).text);
}
void op_since_unbounded(std::FILE* out, const FormulaNode& n) {
    write_unbounded_since(out, " S", n);
}
void op_weak_since_unbounded(std::FILE* out, const FormulaNode& n) {
    write_unbounded_since(out, " WS", n);
}

void op_b(std::FILE* out, const FormulaNode& n) {
    const Elem& b = bounds_of(n);
    // The upper bound is printed as stored, without negation, and the lower end is fixed text; a
    // stored lower bound would not be shown.
    render_printf(sink(out), "B<SUB>]-oo, %s%s</SUB> ", span(num(b.upper)).text,
                  upper_bracket(b.upper_closed));
}

void op_v(std::FILE* out, const FormulaNode& n) {
    // A single value is shown, taken from the lower bound; the brackets are fixed and do not
    // depend on the bound's state.
    render_printf(sink(out), "V<SUB>[%s]</SUB> ", span(num(bounds_of(n).lower)).text);
}

void op_apply(std::FILE* out, const FormulaNode& n) {
    // The temporary string from function_name lives until the whole call ends, so its c_str
    // pointer is valid while the text is formatted.
    render_printf(sink(out), "'%s' ", function_name(n.declaration).c_str());
}

void op_chain(std::FILE* out, const FormulaNode& n) {
    out = sink(out);
    render_write(out, "{");
    // A missing chain prints as "{}". The comma depends on the next link, so none follows the last
    // function.
    if (n.chain) {
        for (const ChainLink* l = n.chain->first; l; l = l->next) {
            render_printf(out, "'%s' ", function_name(l->function).c_str());
            if (l->next) render_write(out, ",");
        }
    }
    render_write(out, "}");
}

// A's window is a time window; X's counts samples.
void write_aggregate(std::FILE* out, const char* head, const FormulaNode& n, bool time_window) {
    const Elem& b = bounds_of(n);
    const double lower = num(b.lower), upper = num(b.upper);
    // A sample count must not pass through span, which would convert it to the user's time unit.
    // Both texts are held in locals because they are read only in the print call below.
    const TimeText lo = time_window ? span(lower) : time_number_text(lower);
    const TimeText hi = time_window ? span(upper) : time_number_text(upper);
    render_printf(sink(out), "%s{'%s'}<SUB>%s%s, %s%s</SUB> ", head,
                  function_name(n.declaration).c_str(), lower_bracket(b.lower_state), lo.text,
                  hi.text, upper_bracket(b.upper_closed));
}
void op_a(std::FILE* out, const FormulaNode& n) {
    write_aggregate(out, "A", n, true);
}
void op_a_void(std::FILE* out, const FormulaNode& n) {
    write_aggregate(out, "A&#216", n, true);
}
void op_x(std::FILE* out, const FormulaNode& n) {
    write_aggregate(out, "X", n, false);
}

void op_a_past(std::FILE* out, const FormulaNode& n) {
    const Elem& b = bounds_of(n);
    render_printf(sink(out), "A{'%s'}<SUB>] - &#8734, %s%s</SUB> ",
                  function_name(n.declaration).c_str(), span(num(b.upper)).text,
                  upper_bracket(b.upper_closed));
}

void op_select(std::FILE* out, const FormulaNode& n) {
    out = sink(out);
    render_write(out, "J[");
    for (int32_t k = 0; k < n.selection_count; ++k) {
        // The comma belongs to every entry but the last: three selected indices print as J[1,3,4].
        // With a count of zero the array is never read.
        render_printf(out, k + 1 < n.selection_count ? "%d," : "%d", n.selection[k]);
    }
    render_write(out, "]");
}

struct Installer {
    Installer() { report_install_printers(); }
};
// Fills the table during static initialisation. C++ leaves the order between source files open, so
// a node built by another file's static initialiser may copy empty entries; write_formula and
// write_operator look in the table again for such nodes.
const Installer installer;

// ---- Validity texts -----------------------------------------------------------------------------

bool known_empty(const FormulaNode& written) {
    // The state is taken from the evaluated node, not the written one. A false result guarantees
    // that its known interval exists, and write_subformula_listing relies on that when it reads
    // the upper bound.
    const FormulaNode& n = evaluated(written);
    return n.known == nullptr || n.known->lower_state == LOWER_EMPTY;
}

// origin + calculus-interval lower bound, as a double.
double ci_start(const FormulaNode& written) {
    const FormulaNode& n = evaluated(written);
    // Either part may be missing and then counts as zero. With both present the sum is formed
    // exactly and rounded once: origin 10 and lower bound 2 give 12.
    if (!n.origin) return n.ci ? num(n.ci->lower) : 0.0;
    if (!n.ci || !n.ci->lower) return num(n.origin);
    return num(apf_add(n.origin, n.ci->lower));
}

} // namespace

// ---- Public -------------------------------------------------------------------------------------

void report_install_printers() {
    // Entries are placed by form value, so the order of the lines below is free. A null operator
    // printer makes write_operator print nothing; the layouts of those forms never call it.
    auto set = [](PrintForm form, print_fn formula, print_fn op) {
        printer_table[form] = PrinterPair{formula, op};
    };
    set(PRINT_NONE, print_atom_layout, nullptr);
    set(PRINT_ATOM, print_atom_layout, nullptr);
    set(PRINT_PLACEHOLDER, print_atom_layout, nullptr);
    set(PRINT_NOT, print_prefix_layout, op_not);
    set(PRINT_OR, print_infix_layout, op_or);
    set(PRINT_AND, print_infix_layout, op_and);
    set(PRINT_DAT, print_infix_layout, op_dat);
    set(PRINT_IMPLIES, print_infix_layout, op_implies);
    set(PRINT_UNTIL, print_infix_layout, op_until);
    set(PRINT_WEAK_UNTIL, print_infix_layout, op_weak_until);
    set(PRINT_F, print_prefix_layout, op_f);
    set(PRINT_G, print_prefix_layout, op_g);
    set(PRINT_E, print_prefix_layout, op_e);
    set(PRINT_SINCE, print_infix_layout, op_since);
    set(PRINT_WEAK_SINCE, print_infix_layout, op_weak_since);
    set(PRINT_SINCE_UNBOUNDED, print_infix_layout, op_since_unbounded);
    set(PRINT_WEAK_SINCE_UNBOUNDED, print_infix_layout, op_weak_since_unbounded);
    set(PRINT_P, print_prefix_layout, op_p);
    set(PRINT_B, print_prefix_layout, op_b);
    set(PRINT_TOP, print_prefix_layout, op_top);
    set(PRINT_TOP0, print_prefix_layout, op_top0);
    set(PRINT_BOT, print_prefix_layout, op_bot);
    set(PRINT_BOT1, print_prefix_layout, op_bot1);
    set(PRINT_V, print_prefix_layout, op_v);
    set(PRINT_N, print_count_layout, op_n);
    set(PRINT_ARRAY, print_array_layout, nullptr);
    set(PRINT_APPLY, print_prefix_layout, op_apply);
    set(PRINT_CHAIN, print_prefix_layout, op_chain);
    set(PRINT_LAST, print_prefix_layout, op_last);
    set(PRINT_A, print_prefix_layout, op_a);
    set(PRINT_A_VOID, print_prefix_layout, op_a_void);
    set(PRINT_A_PAST, print_prefix_layout, op_a_past);
    set(PRINT_X, print_prefix_layout, op_x);
    set(PRINT_HASH, print_prefix_layout, op_hash);
    set(PRINT_SELECT, print_prefix_layout, op_select);
    set(PRINT_BRACKETS, print_bracket_layout, nullptr);
    set(PRINT_LC, print_prefix_layout, op_lc);
    set(PRINT_LI, print_prefix_layout, op_li);
    set(PRINT_COMPARE_LT, print_comparison_layout<PRINT_COMPARE_LT>, nullptr);
    set(PRINT_COMPARE_LE, print_comparison_layout<PRINT_COMPARE_LE>, nullptr);
    set(PRINT_COMPARE_GT, print_comparison_layout<PRINT_COMPARE_GT>, nullptr);
    set(PRINT_COMPARE_GE, print_comparison_layout<PRINT_COMPARE_GE>, nullptr);
    set(PRINT_COMPARE_EQ, print_comparison_layout<PRINT_COMPARE_EQ>, nullptr);
    set(PRINT_COMPARE_NE, print_comparison_layout<PRINT_COMPARE_NE>, nullptr);
}
// Breaks the build when a form is appended after PRINT_COMPARE_NE. A form placed earlier in the
// enumeration leaves this condition true, so its set line has to be added by hand.
static_assert(PRINT_COMPARE_NE + 1 == PRINT_FORM_COUNT, "every construct has its printers");

void render_write(std::FILE* out, const char* text) {
    if (out == nullptr || out == report_stream())
        report_write(text);
    else
        stream_write(out, text);
}

void render_printf(std::FILE* out, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the copy for a possible second pass must be made before
    // it. Every way out has to end both lists.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    // A negative count means the formatting failed; nothing is written, but the copied list still
    // has to be ended.
    if (n < 0) {
        va_end(again);
        return;
    }
    // The count leaves out the terminating zero: 511 characters still fit the buffer, 512 take the
    // second pass.
    if (static_cast<size_t>(n) < sizeof small) {
        render_write(out, small);
    } else {
        // Long names: format once more into a buffer of the right size.
        char* big = new char[static_cast<size_t>(n) + 1];
        std::vsnprintf(big, static_cast<size_t>(n) + 1, format, again);
        render_write(out, big);
        delete[] big;
    }
    va_end(again);
}

void write_reference(std::FILE* out, const FormulaNode& node) {
    out = sink(out);
    // Layouts print operands through this function, so a nameless operand is expanded in place and
    // the recursion stops at the first name on each path.
    if (node.name == nullptr) {
        write_formula(out, node);
        return;
    }
    // The link must match the anchor written by write_subformula_listing, which uses the same
    // escaped name and the same counter: name "p" under counter 3 points to form_p_3. Change both
    // formats together.
    const int32_t counter = report_context().listing_counter;
    const std::string name = html_text(node.name);
    if (counter > 0)
        render_printf(out, "<A href=\"#form_%s_%d\"><FONT color=\"blue\">%s</FONT></A>",
                      name.c_str(), counter, name.c_str());
    else
        render_write(out, name.c_str());
}

void write_formula(std::FILE* out, const FormulaNode& node) {
    print_fn printer = node.print ? node.print->formula_printer : nullptr;
    // The node's own copy of the printer comes first, then the current table entry for its form,
    // and last the atom layout, so something is always printed.
    if (printer == nullptr && node.print) printer = printer_table[node.print->form].formula;
    if (printer == nullptr) printer = print_atom_layout;
    printer(sink(out), node);
}

void write_operator(std::FILE* out, const FormulaNode& node) {
    print_fn printer = node.print ? node.print->operator_printer : nullptr;
    // Unlike write_formula there is no last resort: without an operator printer the call does
    // nothing.
    if (printer == nullptr && node.print) printer = printer_table[node.print->form].op;
    if (printer != nullptr) printer(sink(out), node);
}

void write_interval(std::FILE* out, const Elem& e, const ValueShape& shape) {
    out = sink(out);
    // A missing bound is treated like an empty interval, which lets the exact comparisons below
    // use both bounds without further tests.
    if (e.lower_state == LOWER_EMPTY || e.lower == nullptr || e.upper == nullptr) {
        render_write(out, "empty interval !");
        return;
    }
    render_write(out, lower_bracket(e.lower_state));
    const double lo = num(e.lower);
    const double hi = num(e.upper);
    // An upper bound equal to apf_max stands for no upper limit and prints as +oo instead of a
    // huge number.
    if (apf_max && apf_compare(e.upper, apf_max) == APF_EQUAL)
        render_printf(out, "%s, +oo", date(lo).text);
    else
        render_printf(out, "%s, %s", date(lo).text, date(hi).text);
    const double d = time_span_value(hi - lo);
    // The difference is taken between doubles, so distinct exact bounds can give 0. An interval
    // such as ]3, 3] then looks empty, and "(apf)" marks it; a closed point [3, 3] needs no mark.
    if (d == 0.0) {
        if (e.lower_state != LOWER_CLOSED || !e.upper_closed) render_write(out, "(apf)");
    } else if (d < 0.00001 && apf_compare(e.lower, e.upper) != APF_EQUAL) {
        // "%g" keeps six significant digits, so 2 and 2.000004 both read as 2; the printed
        // difference of about 4e-06 shows that the bounds are not equal.
        render_printf(out, "(diff: %e)", d);
    }
    render_write(out, upper_bracket(e.upper_closed));

    if (shape.ntypes <= 0 || shape.types == nullptr) return;
    auto write_value = [&](int k) {
        const TypeRecord* t = shape.types[k];
        // Values lie one double per type, in the order of shape.types. An element without values
        // prints an empty superscript.
        const double* slot = e.values ? e.values + k : nullptr;
        if (slot == nullptr) return;
        // Relies on the sink call at the top: a non-null stream here is never the report stream,
        // so the type's printer may write to it directly.
        if (t && t->print && out != nullptr) {
            t->print(out, slot);
        } else if (t && t->print) {
            // Value printers write a FILE: take the text through a buffer for the report stream.
            char* text = nullptr;
            size_t size = 0;
            if (std::FILE* mem = open_memstream(&text, &size)) {
                t->print(mem, slot);
                // The buffer pointer and its contents are only dependable after the stream is
                // flushed or closed, so the close must come before the text is used.
                std::fclose(mem);
                render_write(out, text);
            }
            // The buffer of open_memstream belongs to the caller. If the stream could not be
            // opened, text is normally still null and free does nothing.
            std::free(text);
        } else {
            render_printf(out, "%g", *slot);
        }
    };
    render_write(out, "<SUB>");
    if (shape.ntypes == 1) {
        render_write(out, "^");
        write_value(0);
    } else {
        render_write(out, "^(");
        for (int k = 0; k < shape.ntypes; ++k) {
            if (k > 0) render_write(out, ", ");
            write_value(k);
        }
        render_write(out, ")");
    }
    render_write(out, "</SUB>");
}

void write_element_list(std::FILE* out, const FormulaNode& written) {
    out = sink(out);
    const FormulaNode& node = evaluated(written);
    // Both the list and the value shape come from the evaluated node, so they describe the same
    // elements.
    if (node.result.first == nullptr) {
        render_write(out, "No intervals for this formula");
        return;
    }
    int counter = 0;
    for (const Elem* e = node.result.first; e; e = e->next) {
        write_interval(out, *e, node.shape);
        // Breaks the line after the ninth interval and then after every eighth, since the counter
        // restarts at 0 and is raised to 1 straight away.
        if (counter == 8) {
            render_write(out, "\n<BR>");
            counter = 0;
        }
        ++counter;
        render_write(out, " &nbsp");
        const Elem* next = e->next;
        if (next == nullptr || !e->upper || !next->lower) continue;
        Apf* gap = apf_sub(next->lower, e->upper);
        // The exact gap decides whether neighbours touch: [1, 3[ followed by [3, 5] has gap 0 and
        // gets no note, while a tiny gap that rounded bounds would hide is written out.
        if (apf_is_zero(gap)) continue;
        const double g = time_span_value(num(gap));
        if (g < 0.00001 && apf_compare(e->upper, next->lower) != APF_EQUAL)
            render_printf(out, "(diff: %e)", g);
    }
}

void write_formula_validity(FormulaNode* node) {
    if (node == nullptr || node->visited) return;
    // The mark is set before printing, so a formula asked for twice appears once, until
    // clear_report_marks resets it.
    node->visited = 1;
    write_formula(nullptr, *node);
    report_write(" :\n<BR>");
    const FormulaNode& e = evaluated(*node);
    // The order of the tests matters: stored intervals win, then an undefined known interval, and
    // only after both is the formula reported as not valid. With garbage set, that message carries
    // no date.
    if (e.result.first) {
        write_element_list(nullptr, e);
    } else if (known_empty(e)) {
        report_printf("Was not fully defined yet (since date  %s)", date(num(e.origin)).text);
    } else if (report_context().garbage) {
        report_write("Expression not valid on its Calculus Interval.");
    } else {
        report_printf("Expression not valid on its CI (since date  %s)", date(num(e.origin)).text);
    }
    report_write("\n<BR>\n<BR>");
}

void write_subformula_listing(std::FILE* out, FormulaNode* node, const char* root_hazard_name) {
    out = sink(out);
    if (node == nullptr || node->visited) return;
    // Set before the compact-mode test, so a node skipped there is marked as well. That return
    // also ends the walk below the node.
    node->visited = 1;
    const ReportContext& ctx = report_context();
    // Compact mode keeps no list for plain nodes: nothing to show for them.
    if (ctx.compact_mode != 0 && !node->delayed && !node->list_required) return;

    // The node's own name wins over the name passed in. The recursive calls pass none, so
    // sub-formulas fall back on their own hazard name, and without any name no anchor is written.
    const char* anchor = node->name         ? node->name
                         : root_hazard_name ? root_hazard_name
                                            : node->hazard_name;
    if (anchor) {
        const std::string name = html_text(anchor);
        render_printf(out, "<A name=\"form_%s_%d\"><FONT color=\"green\"><B>(%s):</B> </FONT><A>",
                      name.c_str(), ctx.listing_counter, name.c_str());
    }
    // Prints the formula itself even when the node is named; named operands inside it appear as
    // references.
    write_formula(out, *node);
    const bool placeholder = node->kind == KIND_PLACEHOLDER;
    const bool undefined = known_empty(*node);
    if (!placeholder) {
        if (undefined) {
            render_write(out, " with CI Undefined");
        } else {
            // The known interval is present on this branch because known_empty returned false. The
            // start combines origin and ci while the end comes from known: origin 10, lower bound
            // 2 and a closed upper bound 20 give [12, 20].
            const FormulaNode& e = evaluated(*node);
            render_printf(out, " with CI %s%s, %s%s ",
                          lower_bracket(e.ci ? e.ci->lower_state : uint8_t{LOWER_CLOSED}),
                          date(ci_start(e)).text, date(num(e.known->upper)).text,
                          upper_bracket(e.known->upper_closed));
        }
    }
    render_write(out, " :\n<BR>");
    if (evaluated(*node).result.first) {
        write_element_list(out, *node);
    } else if (undefined) {
        render_write(out, "CI has not been defined.");
    } else if (ctx.garbage) {
        render_write(out, "Expression not valid on its Calculus Interval.");
    } else {
        // The date is the start of the calculus interval, not the bare origin used by
        // write_formula_validity: with origin 10 and lower bound 2 it is 12 here and 10 there.
        render_printf(out, "Expression not valid on its CI (since date  %s)",
                      date(ci_start(*node)).text);
    }
    render_write(out, "\n<BR>\n<BR>");

    // Each paragraph is complete before the walk goes down, so a formula precedes its operands,
    // and a shared sub-formula is listed only where it is first met. A placeholder's first operand
    // is not followed.
    if (!placeholder) write_subformula_listing(out, written_first(*node));
    write_subformula_listing(out, written_second(*node));
    if (const mitl_ldc* components = written_components(*node)) {
        for (const mitl_ldc_elem* c = components->first; c; c = c->next)
            write_subformula_listing(out, c->node);
    }
}

// Every marked node was reached through marked nodes, so the walk stops at unmarked ones: a
// graph of shared aliases is cleared in linear time.
void clear_report_marks(FormulaNode* node) {
    if (node == nullptr || !node->visited) return;
    // Cleared before going down, so a node reached again by another path stops the walk at once.
    // The links followed here must cover all those of write_subformula_listing; a link added there
    // is needed here too, or marks stay set and the next listing leaves those nodes out.
    node->visited = 0;
    clear_report_marks(written_first(*node));
    clear_report_marks(written_second(*node));
    if (const mitl_ldc* components = written_components(*node)) {
        for (const mitl_ldc_elem* c = components->first; c; c = c->next)
            clear_report_marks(c->node);
    }
}

} // namespace pelidor
