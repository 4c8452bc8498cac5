// Formula grammar: one table of formulas, each with the expected node graph (shape, bounds and
// closedness, operands) or the expected message; then sharing, nesting and commit behaviour.
#include "monitor/spec/parse_test_support.hpp"

#include <string>
#include <vector>

using namespace pelidor;
using namespace pelidor::test;

namespace {

// Propositions p, q, r (inputs 0-2) and the event proposition e; signals x, y, z; an array v
// of three values; an alias b2. The formula under test is the alias f on line 12 (an alias
// may carry values, a hazard may not); the other tests declare hazards after kDeclarations.
const char* const kAliases = "p\n"
                             "q\n"
                             "r\n"
                             "e ^\n"
                             "*\n"
                             "x\n"
                             "y\n"
                             "z\n"
                             "*\n"
                             "v [3] x y 'double_cst' 7\n"
                             "b2 = p & q\n";
// Closes the alias section that kAliases leaves open, so whatever a test appends is read as hazard
// declarations. Tests that declare aliases of their own append to kAliases instead and write the
// closing "*" themselves.
const std::string kDeclarations = std::string(kAliases) + "*\n";
constexpr int kFormulaLine = 12;

// A row either parses or fails, and shape decides which: when it is set, message is not looked at;
// when it is null, message must be given, since a row with neither is itself reported as a
// failure.
struct FormulaCase {
    const char* formula;
    // Compared as a whole string, so defaults are written out: "F p" needs "F[0,0](p)". Since
    // windows appear negated with their ends swapped, each mark following its bound: "p S[2,5[ q"
    // has 2 closed and 5 open, which gives "S]-5,-2](p,q)".
    const char* shape;   // expected graph, or null when the formula must fail
    // Searched for in the decoded text, so operators are written plainly, such as "->", while the
    // "<BR>" tags stay as they are. A row that begins with them also pins the markup in front of
    // the message.
    const char* message; // expected message (substring) when the formula must fail
};

// Names are expanded in the shapes: b2 shows as &(p,q) and v as (x,y,7). Some rows pin a
// rewriting: "x >= y" becomes '<=' with its operands swapped, "x != 7" becomes "!" over '==', and
// "J[2,0,2] v" becomes J[0,2], its coordinates sorted and the duplicate dropped.
const std::vector<FormulaCase> kCases = {
    // precedence and one operator per infix level
    {"p U[0,5] q & r", "U[0,5](p,&(q,r))", nullptr},
    {"p & q U[0,5] r", "U[0,5](&(p,q),r)", nullptr},
    {"(p & q) & r", "&(&(p,q),r)", nullptr},
    {"p | q", "|(p,q)", nullptr},
    {"p -> q", "->(p,q)", nullptr},
    {"p D@ q", "D@(p,q)", nullptr},
    {"p & x", "&(p,x)", nullptr},
    // chains of one connective, left to right; "!" before an operand
    {"p & q & r", "&(&(p,q),r)", nullptr},
    {"p | q | r | p", "|(|(|(p,q),r),p)", nullptr},
    {"p & q & x", "&(&(p,q),x)", nullptr},
    {"p & !(F[0,10] q)", "&(p,!(F[0,10](q)))", nullptr},
    {"p | !!q", "|(p,!(!(q)))", nullptr},
    {"p & q | r", nullptr,
     "Parentheses expected to combine \"&\" with \"|\", as in (a & b) | c, found \"|\" at line "
     "12, column 11."},
    {"p -> q -> r", nullptr, "Parentheses expected around one \"->\" of two, as in a -> (b -> c)"},
    {"p & ! F q", nullptr,
     "A name or a parenthesised formula expected after \"!\", found \"F\" at line 12, column 11."},
    // inline comparisons: the array and predicate written by hand
    {"x < 5", "'<'((x,5))", nullptr},
    {"x <= y", "'<='((x,y))", nullptr},
    {"x > 'double_cst' 4.5", "'>'((x,4.5))", nullptr},
    {"x >= y", "'<='((y,x))", nullptr},
    {"x == 7", "'=='((x,7))", nullptr},
    {"x != 7", "!('=='((x,7)))", nullptr},
    {"x!=7", "!('=='((x,7)))", nullptr},
    {"-1.5 < x", "'<'((-1.5,x))", nullptr},
    {"(J[1] v) > x", "'>'((J[1]((x,y,7)),x))", nullptr},
    {"p & x < 5 & !(y >= z)", "&(&(p,'<'((x,5))),!('<='((z,y))))", nullptr},
    {"!x < 5", "!('<'((x,5)))", nullptr},
    {"F[0,2] x > 1", "F[0,2]('>'((x,1)))", nullptr},
    {"x < 5 < y", nullptr, "Parentheses expected to join two comparisons"},
    {"p < 5", nullptr, "Proposition p is a truth value: \"<\" compares values"},
    {"v == 1", nullptr, "Array v carries 3 values: \"==\" compares one value on each side"},
    {"5", nullptr, "A comparison such as x < 5 expected: a number alone is not a formula"},
    {"1 < 2", nullptr, "A signal or a valued formula expected on one side of \"<\""},
    {"x < 'abs' y", nullptr, "(apply a function inside parentheses)"},
    {"x < 'double_cst' y", nullptr, "A number expected after 'double_cst', found \"y\""},
    {"x = = 5", "'=='((x,5))", nullptr},
    {"x = 5", nullptr, "An alias name or \"*\" to end the aliases expected, found \"=\""},
    // a value where a truth value is expected
    {"x & p", nullptr,
     "\n<BR>\n<BR>Signal x carries a value, not a truth value: it cannot be the left operand of "
     "\"&\"; compare it, such as x > 0 !!"},
    {"x D@ q", nullptr,
     "Signal x carries a value, not a truth value: it cannot be the left operand "
     "of \"D@\""},
    {"p | 'double_cst' 2", nullptr,
     "Constant 2 carries a value, not a truth value: it cannot be the right operand of \"|\" !!"},
    {"!x", nullptr,
     "Signal x carries a value, not a truth value: it cannot be the operand of \"!\""},
    {"F[0,1] (V[1] x)", nullptr,
     "The formula at line 12, column 12 carries a value, not a truth value: it cannot be the "
     "operand of \"F\" !!"},
    {"p S[0,1] (p & x)", nullptr,
     "Signal x carries a value, not a truth value: it cannot be the right operand of \"S\" "
     "(\"&\" passes the value of its right operand on)"},
    {"x U[0,1] p", nullptr, "it cannot be the left operand of \"U\""},
    {"N[0,1] b2 & x", nullptr, "it cannot be the operand of \"N\""},
    {"# v", nullptr,
     "Array v carries values, not a truth value: it cannot be the operand of \"#\""},
    {"B[2,<] x", nullptr, "it cannot be the operand of \"B\""},
    {"p S[0,5] q U[0,2] r", "S[-5,0](p,U[0,2](q,r))", nullptr},
    {"p U[1,2] q S[0,5] r", "S[-5,0](U[1,2](p,q),r)", nullptr},
    // until: the window is required and must be a non-empty window from 0 on
    {"p U q", nullptr, "A window such as [0,5] expected after \"U\", found \"q\""},
    {"p WU]1,5[ q", "WU]1,5[(p,q)", nullptr},
    {"p U[-1,5] q", nullptr, "First bound of the U operator must be positive or zero (found : -1)"},
    {"p WU[5,1] q", nullptr,
     "Second bound of the WU operator must be greater or equal to the first one (found :1 < 5)"},
    {"p U]2,2] q", nullptr, "Window ]2,2] of the U operator is empty !!"},
    {"p U[2,2] q", "U[2,2](p,q)", nullptr},
    // windows and defaults of the prefix operators
    {"F p", "F[0,0](p)", nullptr},
    {"G]1,4[ p", "G]1,4[(p)", nullptr},
    {"E[2,2] p", "E[2,2](p)", nullptr},
    {"F[3,1] p", nullptr,
     "Second bound of the F operator must be greater or equal to the first one (found :1 < 3)"},
    {"G[1,1[ p", nullptr, "Window [1,1[ of the G operator is empty !!"},
    {"F[-2,0] p", "F[-2,0](p)", nullptr},
    {"!F p", nullptr, "A name or a parenthesised formula expected after \"!\", found \"F\""},
    {"!(F p)", "!(F[0,0](p))", nullptr},
    {"F !p", "F[0,0](!(p))", nullptr},
    {"F F p", nullptr, "A name or a parenthesised formula expected after \"F\", found \"F\""},
    // P hands its window over reflected, each mark staying with its bound
    {"P[1,3] p", "P[-3,-1](p)", nullptr},
    {"P[1,3[ p", "P]-3,-1](p)", nullptr},
    {"P]1,3] p", "P[-3,-1[(p)", nullptr},
    {"P p", "P[0,0](p)", nullptr},
    {"P]3,3] p", nullptr, "Window ]3,3] of the P operator is empty !!"},
    // since: bounded, unbounded, bound checks
    {"p S[2,>=] q", "Sinf[-2,-2](p,q)", nullptr},
    {"p S]2,>] q", "Sinf]-2,-2[(p,q)", nullptr},
    {"p WS[0,>=] q", "WSinf[0,0](p,q)", nullptr},
    {"p S[2,5[ q", "S]-5,-2](p,q)", nullptr},
    {"p WS]0,4] q", "WS[-4,0[(p,q)", nullptr},
    {"p S[-1,3] q", nullptr,
     "First bound of the Since operator must be positive or zero (found : -1)"},
    {"p S[3,1] q", nullptr,
     "Second bound of the Since operator must be greater or equal to the first one (found :1 < 3)"},
    {"p S[1,>=[ q", nullptr, "\"]\" expected after \">=\", found \"[\""},
    // history, value, front, last, hash, LC/LI
    {"B[2,<=] p", "B[2,2](p)", nullptr},
    {"B[2,<] p", "B]2,2[(p)", nullptr},
    {"B[2,>] p", nullptr, "\"<\" or \"<=\" expected after the bound of \"B\", found \">\""},
    {"V[3] x", "V[3,3](x)", nullptr},
    {"V x", nullptr, "\"[\" and a date offset expected after \"V\", found \"x\""},
    {"Top p", "Top(p)", nullptr},
    {"Top0 x", "Top0(x)", nullptr},
    {"Bot q", "Bot(q)", nullptr},
    {"Bot1 p", "Bot1(p)", nullptr},
    {"Ls p", "Ls(p)", nullptr},
    {"# p", "#(p)", nullptr},
    {"LC p", "LC(p)", nullptr},
    {"LI x", "LI(x)", nullptr},
    // aggregations
    {"A{'sum'}[0,10] x", "A{sum}[0,10](x)", nullptr},
    {"A0{'greatest'}]0,10[ x", "A0{greatest}]0,10[(x)", nullptr},
    {"A{'sum'}]<=,10] x", "Apast{sum}[10,10](x)", nullptr},
    {"A{'sum'}[<,10[ x", "Apast{sum}]10,10[(x)", nullptr},
    {"X{'sum'}[0,2] x", "X{sum}[0,2](ph:x)", nullptr},
    {"X{'sum'}]<,10] x", nullptr, "The X operator takes no window unbounded in the past !!"},
    {"A0{'sum'}]<,10] x", nullptr, "The A0 operator takes no window unbounded in the past !!"},
    {"A{'sum'}[5,1] x", nullptr,
     "Second bound of the Since operator must be greater or equal to the first one (found :1 < 5)"},
    {"A{'nosuch'}[0,1] x", nullptr,
     " \n<BR>\n<BR>In Agregation declaration: unkown user function nosuch !!"},
    {"A{'p'}[0,1] x", nullptr, "In Agregation declaration: unkown user function p !!"},
    {"A{'abs'}[0,1] x", nullptr,
     "In Agregation declaration: abs is a function, not an aggregation function !!"},
    {"A{'sum'}[0,10] p", nullptr,
     "User function sum reads 1 value(s) but its operand carries 0 !!"},
    {"'sum' x", nullptr,
     "User function sum is an aggregation function: it is used only in A, A0 and X !!"},
    // applications, chains, constants
    {"'abs' x", "'abs'(x)", nullptr},
    {"'>' v", "'>'((x,y,7))", nullptr},
    {"'+' v", "'+'((x,y,7))", nullptr},
    {"'abs' p", nullptr, "User function abs reads 1 value(s) but its operand carries 0 !!"},
    {"'within' (J[0,1] v)", nullptr,
     "User function within reads 3 value(s) but its operand carries 2 !!"},
    {"'+' p", nullptr, "User function + reads at least 1 value(s) but its operand carries 0 !!"},
    {"'nosuch' x", nullptr, " \n<BR>\n<BR>Unkown user function nosuch !!"},
    {"'bool_cst' p", nullptr,
     "User function bool_cst only makes constants: a number must follow it !!"},
    {"'double_cst' x", nullptr, "User function double_cst only makes constants"},
    {"'max' 5", nullptr, "User function max is a function and makes no constant from 5 !!"},
    {"{'abs','-'} v", "{abs,-}((x,y,7))", nullptr},
    {"{'>'} v", "{>}((x,y,7))", nullptr},
    {"{'-','abs'} v", nullptr, "User function - reads 2 value(s) but its operand carries 1 !!"},
    {"{'abs','>'} v", nullptr, "User function abs reads 1 value(s) but its operand carries 0 !!"},
    {"{'sum'} x", nullptr,
     "User function sum is an aggregation function and cannot be applied in a chain !!"},
    {"{'abs', 'nosuch'} x", nullptr, "Unkown user function nosuch !!"},
    {"'double_cst' 5", "5", nullptr},
    {"x & 'double_cst' 5", nullptr, "Signal x carries a value"},
    {"p & ('double_cst' 5)", "&(p,5)", nullptr},
    {"'bool_cst' 257", "true", nullptr},
    // counting
    {"N p", "N[0,0](p)", nullptr},
    {"N[0,10] p", "N[0,10](p)", nullptr},
    {"N{>3}[0,10] p", "N{>3}[0,10](p)", nullptr},
    {"N{=0}]0,4] p", "N{=0}]0,4](p)", nullptr},
    {"N{<2} p", "N{<2}[0,0](p)", nullptr},
    {"N{[1,2]}[0,5] p", "N{1..2}[0,5](p)", nullptr},
    {"N{>=3} p", nullptr,
     "\"=\", \">\" or \"<\" and a whole number, or a range such as [1,3], "
     "expected after \"N{\", found \">=\""},
    {"N{>3 p", nullptr, "\"}\" expected to close the braces of \"N\", found \"p\""},
    {"N[5,1] p", nullptr,
     "Second bound of the N operator must be greater or equal to the first one (found :1 < 5)"},
    // projection
    {"J[0,2] v", "J[0,2]((x,y,7))", nullptr},
    {"J[2,0,2] v", "J[0,2]((x,y,7))", nullptr},
    {"J[32] v", nullptr, "\n<BR>Projection supports only coordinate 0->31\n<BR>"},
    {"J[-1] v", nullptr, "Projection coordinate -1 is negative"},
    {"J[3] v", nullptr, "Projection coordinate 3 is beyond the operand, which carries 3 value(s)"},
    {"J[0] p", nullptr, "Projection coordinate 0 is beyond the operand, which carries 0 value(s)"},
    {"J 0] v", nullptr, "\"[\" and the coordinates to select expected after \"J\", found \"0\""},
    // brackets
    {"[p]", "Br{1,1}(p)", nullptr},
    {"]p[", "Br{0,0}(p)", nullptr},
    {"p]", "Br{2,1}(p)", nullptr},
    {"[x", "Br{1,2}(x)", nullptr},
    // primaries
    {"b2", "&(p,q)", nullptr},
    {"e", "e^", nullptr},
    {"zz", nullptr, "\n<BR>\n<BR>Unkown formula alias \"zz\". Did you mean \"z\"?"},
    {"sum", nullptr, "Unkown formula alias \"sum\"."},
    {"p & bb2", nullptr, "Unkown formula alias \"bb2\". Did you mean \"b2\"?"},
    {"'abss' x", nullptr, "Unkown user function abss !! Did you mean 'abs'?"},
    {"(p & q", nullptr,
     "\n<BR>\n<BR>Closing parenthesis expected !!\n<BR>\n<BR>\")\" expected to close the \"(\" "
     "at line 12, column 5, found \"*\" at line 13, column 1."},
    {"& p", nullptr, "A name or a parenthesised formula expected after \"=\", found \"&\""},
    {"A{'sum'} x", nullptr, "A window such as [0,10] expected after \"A{'sum'}\", found \"x\""},
    {"p S x", nullptr, "A window such as [0,5] or [2,>=] expected after \"S\""},
    {"F[1 2] p", nullptr, "\",\" expected between the bounds of the window, found \"2\""},
    {"F[1,2 p", nullptr, "\"]\" or \"[\" expected to close the window, found \"p\""},
    {"{'abs' x", nullptr, "\",\" or \"}\" expected after a function of the chain"},
};

// Adds nothing to the fixture; it gives the tests below a common suite name, so the filter
// Grammar.* selects them together.
class Grammar : public ParseFixture {};

// Parses each row as the alias f in a specification of its own, then checks either the graph of
// the resulting node or the messages, and tears the engine down before the next row.
TEST_F(Grammar, FormulaTable) {
    for (const FormulaCase& c : kCases) {
        // All rows share the same assertions, so without this trace a failure would not tell which
        // formula caused it.
        SCOPED_TRACE(c.formula);
        std::string text = std::string(kAliases) + "f = " + c.formula + "\n*\n";
        // Declared inside the loop because teardown ends the life of the nodes it points to; no
        // pointer may be carried over to the next row.
        std::vector<FormulaNode*> named;
        Parsed r = parse_text_names(text, {"f"}, named);
        r.messages = decoded(r.messages); // quoted as a user reads them
        if (c.shape) {
            // A non-fatal check, so that a row that wrongly fails still reaches the teardown and
            // the remaining rows run.
            EXPECT_TRUE(r.ok) << r.messages;
            // The check above does not stop the row, so the node is inspected only after a
            // successful parse that really produced one.
            if (r.ok && named[0]) {
                EXPECT_EQ(shape(named[0]), c.shape);
            }
            // Looks at the text as well as the result, so a parse that reports success yet writes
            // a fatal error is caught.
            EXPECT_EQ(r.messages.find("Fatal"), std::string::npos);
        } else {
            EXPECT_FALSE(r.ok);
            // The offset is kept because it serves twice: it proves that the closing report was
            // written, and it marks the point before which the specific message must appear.
            std::size_t fatal =
                r.messages.find("<FONT color=\"red\">Fatal parsing error in t.spec");
            // Fatal because the order check below needs a real offset. When it fails it leaves the
            // whole test, not just this row.
            ASSERT_NE(fatal, std::string::npos) << r.messages;
            if (c.message) {
                std::size_t at = r.messages.find(c.message);
                EXPECT_NE(at, std::string::npos) << r.messages;
                // A missing message fails here too, since npos is the largest size_t and cannot be
                // below the offset of the fatal report.
                EXPECT_LT(at, fatal) << "the specific message comes first";
            } else {
                ADD_FAILURE() << "every failure says what was expected: " << r.messages;
            }
        }
        // Every row declares the same names again, so the nodes of this one must be gone before
        // the next parse. It comes last because shape() still walks them above.
        engine_teardown();
    }
}

// Node details the shapes do not show.
TEST_F(Grammar, SelectionWidthAndFlags) {
    // The coordinates are written in descending order on purpose: the checks below expect them
    // stored ascending. Hazard 0 is h, an application that needs no future input, and hazard 1 is
    // k, whose window reaches 5 ahead.
    Parsed r = parse_text(std::string(kDeclarations) + "h = '>' (J[2,0] v)\nk = F[0,5] p\n");
    ASSERT_TRUE(r.ok) << r.messages;
    // The operand of '>', which is the projection node J.
    FormulaNode* sel = hazard(0)->first;
    // Two of the three values of v are selected, so the projection carries two, which is what '>'
    // reads.
    EXPECT_EQ(sel->width, 2);
    ASSERT_EQ(sel->selection_count, 2);
    EXPECT_EQ(sel->selection[0], 0);
    EXPECT_EQ(sel->selection[1], 2);
    EXPECT_EQ(hazard(0)->list_required, 1) << "an immediate hazard keeps its list";
    // The F node itself is the hazard, and its first operand is the proposition p.
    FormulaNode* f = hazard(1);
    EXPECT_EQ(f->delayed, 1);
    EXPECT_EQ(f->list_required, 0) << "a delayed hazard needs no list of its own";
    // The list is needed one level down: F works over a window of its operand, so p has to keep
    // its list even though k does not.
    EXPECT_EQ(f->first->list_required, 1);
    // A bound written as 0 is the shared zero.
    EXPECT_EQ(f->bounds->lower, apf_zero);
}

// Names resolve to the one node they stand for; derived constant names share constants.
TEST_F(Grammar, SharingOfNamesAndConstants) {
    // Filled in the order of the names given to the parse, so n[0] is a1 and n[4] is a5.
    std::vector<FormulaNode*> n;
    // The order of these lines matters: a1 makes the constant inside a larger formula, and the
    // later aliases must find that same node. a4 uses the derived name double_cst_5 directly,
    // which stands for something only once an earlier line has made the constant.
    Parsed r = parse_text_names(std::string(kAliases) + "a1 = p & ('double_cst' 5)\n"
                                                        "a2 = 'double_cst' 5\n"
                                                        "a3 = 'double_cst' 5.0\n"
                                                        "a4 = double_cst_5\n"
                                                        "a5 = x < 5\n"
                                                        "*\n"
                                                        "h5 = b2 | b2\n",
                                {"a1", "a2", "a3", "a4", "a5"}, n);
    ASSERT_TRUE(r.ok) << r.messages;
    // a1 is &(p,5), so its second operand is the constant. The comparisons that follow are between
    // pointers, not values.
    FormulaNode* five = n[0]->second;
    EXPECT_EQ(n[1], five);
    // The node is labelled with the number as written, not with the derived name double_cst_5
    // under which it is found.
    EXPECT_STREQ(five->name, "5");
    // Sharing goes by spelling, not by value: 5 and 5.0 are equal numbers but give two nodes, each
    // labelled as it was written.
    EXPECT_NE(n[2], five);
    EXPECT_STREQ(n[2]->name, "5.0");
    EXPECT_EQ(n[3], five) << "the derived name is an ordinary name";
    // Follows '<' to its operand, the array (x,5), then to that array's component list: the first
    // link holds x and the next one holds the constant.
    EXPECT_EQ(n[4]->first->components->first->next->node, five)
        << "an inline comparison uses the constant written by hand";
    // b2 is not rebuilt at each use: both operands of "|" are the one node that the alias names.
    EXPECT_EQ(hazard(0)->first, hazard(0)->second);
}

// A derived constant name taken by a declaration is not silently reused as the constant.
TEST_F(Grammar, DerivedNameTakenByAnotherDeclaration) {
    Parsed r = parse_text("double_cst_5\n*\n*\n*\nh = p & ('bool_cst' 5)\n");
    EXPECT_FALSE(r.ok);
    // Here the name is a proposition, and 'double_cst' 5 derives exactly that name. Returning the
    // node found under it would put a truth value where a constant was written, so the parse must
    // refuse.
    r = parse_text("double_cst_5\n*\n*\n*\nh = 'double_cst' 5\n");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.messages.find("Constant name double_cst_5 is already used by another "
                              "declaration !!"),
              std::string::npos)
        << r.messages;
}

// Checks both sides of the limit, then an input far beyond it.
TEST_F(Grammar, NestingIsBounded) {
    // Exactly the limit: 100 open parentheses, closed by as many in shut, must still be accepted.
    std::string deep(PARSE_MAX_DEPTH, '(');
    std::string shut(PARSE_MAX_DEPTH, ')');
    Parsed r = parse_text(std::string(kDeclarations) + "h = " + deep + "p" + shut + "\n");
    EXPECT_TRUE(r.ok) << r.messages;
    engine_teardown();
    // One more pair around the same text makes 101 levels, the first depth that is refused.
    r = parse_text(std::string(kDeclarations) + "h = (" + deep + "p" + shut + ")\n");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.messages.find("Formula nested too deeply"), std::string::npos);
    engine_teardown();
    // Large enough to exhaust the stack if the parser went down for each parenthesis. None is
    // closed, which does not matter, because the refusal comes at the depth limit, long before the
    // end of the text.
    std::string huge(100000, '(');
    r = parse_text(std::string(kDeclarations) + "h = " + huge + "p\n");
    EXPECT_FALSE(r.ok);
}

// The pending tokens of the fatal report run from the last commit point: after a prefix
// operator, after a complete window, never inside an unfinished V or B group. They are written
// as text ("&" as "&amp;").
TEST_F(Grammar, PendingTokensFollowCommitPoints) {
    struct Case {
        const char* formula;
        // The exact end of the report, tokens joined without spaces: "V[3 x" is listed as "V[3x"
        // because "V" does not commit before its group is complete. In "F[0,5] & p" the window was
        // committed, so the list starts at "&". A lone "\n" is a marker meaning that no token is
        // left to list.
        const char* pending;
    } cases[] = {
        {"p & q | r", "|"},      {"F[0,5] & p", "&amp;"}, {"V[3 x", "V[3x"}, {"B[2,<] &", "&amp;"},
        {"p S[1,2] &", "&amp;"}, {"p U &", "U&amp;"},     {"(p & q", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        Parsed r = parse_text(std::string(kDeclarations) + "h = " + c.formula + "\n");
        EXPECT_FALSE(r.ok);
        std::string tail = std::string("Invalid sequence: ") + c.pending;
        // Replaces the marker by an empty list: after "(p & q" the text ends, so nothing follows
        // the heading.
        if (std::string(c.pending) == "\n") tail = "Invalid sequence: ";
        // Searches from the end, so that the heading of the closing report is taken even if the
        // same words occur earlier.
        std::size_t at = r.messages.rfind("Invalid sequence: ");
        // Must stop the test here, because substr() throws when it is given npos.
        ASSERT_NE(at, std::string::npos) << r.messages;
        // Compares up to the very end of the messages, so a surplus token after the expected ones
        // fails as well as a missing one.
        EXPECT_EQ(r.messages.substr(at), tail);
        engine_teardown();
    }
}

// Construct lines that the projection writes for the run's diagnostics.
TEST_F(Grammar, ProjectionDiagnosticLine) {
    // Calls the parser directly instead of through parse_text, to give it separate streams for
    // messages and diagnostics and read back only the latter.
    char* buffer = nullptr;
    std::size_t size = 0;
    // The stream allocates and grows the buffer itself; buffer and size are dependable only after
    // a flush or a close.
    std::FILE* diag = open_memstream(&buffer, &size);
    std::FILE* sink = std::fopen("/dev/null", "w");
    QuietStdout quiet;
    ParseOptions options;
    options.messages = sink;
    options.diagnostics = diag;
    // The text between the percent signs is the hazard's description, expected back in the
    // diagnostics below.
    EXPECT_TRUE(parse_specification_text(std::string(kDeclarations) + "h = '>' (J[0,2] v) %sel%\n",
                                         "t.spec", options));
    // Has to come before the string is built: closing flushes the stream and settles the final
    // buffer and size.
    std::fclose(diag);
    std::fclose(sink);
    // Copies the text with its length, so that the buffer, which the caller owns once the stream
    // is closed, can be freed at once.
    std::string out(buffer, size);
    std::free(buffer);
    // The number has one bit for each selected coordinate: 0 and 2 give 1 + 4 = 5.
    EXPECT_NE(out.find("Projection:5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nDescription:  sel \n"), std::string::npos) << out;
}

// The eleven lines are four propositions and their "*", three signals and their "*", then v and
// b2: 5 + 4 + 2.
static_assert(kFormulaLine == 12, "the declarations before f take eleven lines");

} // namespace
