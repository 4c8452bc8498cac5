// Declaration sections and the whole-file parse: input indexes from line numbers, duplicate
// names against the library, aliases and arrays, hazards, the success message and the fatal
// parsing error report in both column forms; the file entry and the plain-text messages.
#include "monitor/spec/declarations.hpp"
#include "monitor/spec/library.hpp"
#include "monitor/spec/parse_test_support.hpp"
#include "monitor/stream/report_stream.hpp"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using namespace pelidor;
using namespace pelidor::test;

namespace {

// Adds nothing to ParseFixture; it gives the tests below a suite name of their own.
class Declarations : public ParseFixture {};

// Every node on the all-nodes list whose name is `name`.
FormulaNode* node_named(const char* name) {
    // Without a node list the answer is null, so a test can look a name up even when nothing was
    // built.
    if (!engine.all_nodes) return nullptr;
    // The first match in list order wins. Unnamed nodes are passed over before the comparison,
    // because building a std::string from a null pointer is undefined.
    for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next)
        if (c->node->name && std::string(c->node->name) == name) return c->node;
    return nullptr;
}

TEST_F(Declarations, OnlySeparatorsParse) {
    Parsed r = parse_text("*\n*\n*\n", "");
    EXPECT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.messages, "\n<BR>\n<BR>Spec file parsed successfully !!\n<BR>\n<BR>End of this "
                          "file : Line 4, Column 1");
    EXPECT_EQ(engine.proposition_count, 0);
    EXPECT_EQ(engine.signal_count, 0);
    EXPECT_EQ(engine.hazards.count, 0);
}

// Line numbers give the input indexes: a blank line leaves an unread proposition input; the
// signals count from the line after the propositions' separator; two names on a line share it.
TEST_F(Declarations, IndexRulesFromLines) {
    Parsed r = parse_text("p\n"     // 1
                          "q\n"     // 2
                          "\n"      // 3
                          "r ^\n"   // 4
                          "*\n"     // 5
                          "s\n"     // 6
                          "t u\n"   // 7
                          "\n"      // 8
                          "w\n"     // 9
                          "*\n"     // 10
                          "*\n"     // 11
                          "h = p\n" // 12
                          ,
                          "idx.spec");
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.messages, "\n<BR>\n<BR>idx.spec file parsed successfully !!\n<BR>\n<BR>End of "
                          "this file : Line 13, Column 1");
    struct Expect {
        const char* name;
        int index;
    } expected[] = {{"p", 0}, {"q", 1}, {"r^", 3}, {"s", 0}, {"t", 1}, {"u", 1}, {"w", 3}};
    // The nodes are found by their own names, so the event proposition has to be asked for as
    // "r^", although the file writes a blank before the caret.
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.name);
        FormulaNode* n = node_named(e.name);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->input_index, e.index);
    }
    EXPECT_EQ(engine.proposition_count, 4);
    EXPECT_EQ(engine.signal_count, 4);
    FormulaNode* r_event = node_named("r^");
    EXPECT_EQ(r_event->delayed, 1);
    // The caret replaces the evaluator that an ordinary proposition such as p keeps.
    EXPECT_EQ(r_event->eval, eval_event_proposition);
    EXPECT_EQ(node_named("p")->eval, eval_proposition);
    EXPECT_EQ(node_named("s")->width, 1);
    EXPECT_EQ(node_named("s")->value_types[0], lib_double_type());
}

// Comments and a separator further down move the indexes with them.
TEST_F(Declarations, CommentLinesCountAsLines) {
    Parsed r = parse_text("// inputs\np /* two\nlines */\n*\n\ns\n*\n*\n");
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(node_named("p")->input_index, 1);
    EXPECT_EQ(engine.proposition_count, 2);
    EXPECT_EQ(node_named("s")->input_index, 2) << "signals count from line 2 + 2";
    EXPECT_EQ(engine.signal_count, 3);
}

// One input that has to be refused. The text is a std::string so that a case can build tokens
// longer than 127 characters, and the message is searched for as a substring, so a case may quote
// only the part that matters to it.
struct FailureCase {
    const char* name;
    std::string text;
    const char* message; // specific message (exact substring), or null
};

// Declarations that must fail, each with its specific message in front of the fatal report.
const std::vector<FailureCase> kFailures = {
    {"proposition named like a function", "sum\n*\n*\n*\n",
     " \n<BR>\n<BR>Atom sum already declared !!"},
    {"proposition named like a type", "double\n*\n*\n*\n", "Atom double already declared !!"},
    {"proposition twice", "p\np\n*\n*\n*\n", "Atom p already declared !!"},
    {"signal named like a proposition", "p\n*\np\n*\n*\n", "Atom p already declared !!"},
    {"signal named like a function", "*\nmax\n*\n*\n", "Atom max already declared !!"},
    {"signal on the separator's line", "p\n* s\n*\n*\n",
     " \n<BR>\n<BR>Signal s on line 2 would read input -1: signals are counted from line 3, the "
     "line after the separator !!"},
    {"signal before its first line", "* s\n*\n*\n", "Signal s on line 1 would read input -1"},
    {"alias named like a signal", "*\nx\n*\nx = x\n*\n",
     " \n<BR>\n<BR>Formula alias x already used !!"},
    {"alias named like a function", "p\n*\n*\nabs = p\n*\n", "Formula alias abs already used !!"},
    {"alias twice", "p\n*\n*\na = p\na = p\n*\n", "Formula alias a already used !!"},
    {"hazard named like an alias", "p\n*\n*\na = p\n*\na = p\n",
     "\n<BR>\n<BR>Formula a already declared !!"},
    {"hazard named like a type", "p\n*\n*\n*\nfset = p\n", "Formula fset already declared !!"},
    {"hazard twice", "p\n*\n*\n*\nh = p\nh = p\n", "Formula h already declared !!"},
    {"array component without values", "p\n*\n*\narr [1] p\n*\n",
     "\n<BR>\n<BR>Dimension of an array component must be > 0 !! \n<BR>\n<BR>"},
    {"array of negative size", "*\nx\n*\narr [-1] x x x\n*\nh = x\n",
     "A name or a parenthesised formula expected after \"x\", found \"*\" at line 5, column 1."},
    {"array size not a number", "*\nx\n*\narr [n] x\n*\n",
     "A whole number (the array's size) expected after \"[\", found \"n\" at line 4, column 6."},
    {"array without its size", "*\nx\n*\narr x\n*\n",
     "\"=\" and a formula, or \"[\" and a size, expected after the alias name arr, found \"x\""},
    {"array too short", "*\nx\n*\narr [3] x x\n*\n",
     "A name or a parenthesised formula expected after \"x\", found \"*\""},
    {"missing final separator", "p\n*\n*\nh = p\n",
     "An alias name or \"*\" to end the aliases expected, found the end of the file."},
    {"hazard without =", "p\n*\n*\n*\nh p\n",
     "\"=\" expected after the hazard name h, found \"p\" at line 5, column 3."},
    {"number as a proposition", "1\n*\n*\n*\n",
     "A proposition name (one per line) or \"*\" to end the propositions expected, found \"1\" "
     "at line 1, column 1."},
    {"number as a signal", "*\n2\n*\n*\n", "A signal name (one per line) or \"*\""},
    {"hazard name missing", "p\n*\n*\n*\n= p\n",
     "A hazard name or the end of the file expected, found \"=\""},
    // Hazards are truth values: a value reaching a hazard is refused, naming where it comes from.
    {"signal as a hazard", "p\n*\nx\n*\n*\nh = x\n",
     "\n<BR>\n<BR>Signal x carries a value, not a truth value: it cannot be the formula of hazard "
     "h; "
     "compare it, such as x > 0 !!"},
    {"guarded value as a hazard", "a\n*\nx\n*\n*\nh = a & x\n",
     "Signal x carries a value, not a truth value: it cannot be the formula of hazard h (\"&\" "
     "passes the value of its right operand on); compare it, such as x > 0 !!"},
    {"count as a hazard", "p\n*\n*\n*\nh = N[0,2] p\n",
     "The formula at line 5, column 5 carries a value, not a truth value: it cannot be the formula "
     "of hazard h !!"},
    {"valued alias as a hazard", "*\nx\n*\nd = 'abs' x\n*\nh = d\n",
     "Formula d carries a value, not a truth value: it cannot be the formula of hazard h !!"},
    {"unknown name in an alias", "p\n*\n*\na = nope\n*\n", "Unkown formula alias \"nope\"."},
    // Tokens the lexer refuses: the rest of the file inside an unclosed comment, names too long
    // to keep whole (two of them sharing their first 127 characters must not become one).
    {"unclosed comment", "p\n*\n*\n*\nh = p\n/* k = p\nj = p\n",
     "The comment opened with \"/*\" on line 6 is never closed"},
    {"unclosed comment after a block", "p\n*\n*\n*\nh = p /* a */\nk = p /*",
     "The comment opened with \"/*\" on line 6 is never closed"},
    {"long names sharing a prefix",
     std::string(127, 'a') + "1\n" + std::string(127, 'a') + "2\n*\n*\n*\n",
     "The token on line 1 is longer than 127 characters"},
    {"long hazard description", "p\n*\n*\n*\nh = p %" + std::string(130, 'd') + "%\n",
     "The token on line 5 is longer than 127 characters"},
};

TEST_F(Declarations, FailuresCarryTheirMessageThenTheFatalReport) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        Parsed r = parse_text(c.text, "bad.spec");
        r.messages = decoded(r.messages); // quoted as a user reads them
        EXPECT_FALSE(r.ok);
        std::size_t fatal =
            r.messages.find("\n<BR>\n<BR><FONT color=\"red\">Fatal parsing error in bad.spec "
                            "!!</FONT>\n<BR>\n<BR> Pay attention");
        // An ASSERT, because the searches below start from this position and mean nothing without
        // it.
        ASSERT_NE(fatal, std::string::npos) << r.messages;
        // Searched from the fatal report onwards, since the pending tokens have to come after it.
        EXPECT_NE(r.messages.find("\n<BR>\n<BR>Invalid sequence: ", fatal), std::string::npos);
        if (c.message) {
            std::size_t at = r.messages.find(c.message);
            EXPECT_NE(at, std::string::npos) << r.messages;
            // The specific message has to stand before the general report, which is the order
            // pars_spec writes them in.
            EXPECT_LT(at, fatal);
        } else {
            EXPECT_EQ(fatal, 0u) << "no message of its own: " << r.messages;
        }
        // A failed parse can leave nodes behind that were built before the failure; they are
        // removed so that the next case starts from an empty engine.
        engine_teardown();
    }
}

// Column form: the error column is the boundary column minus the token's length minus 1.
TEST_F(Declarations, FatalReportColumnForm) {
    Parsed r = parse_text("p\nq\nr\n*\n*\n*\nh = p & q | r\n", "c.spec");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(decoded(r.messages),
              "\n<BR>\n<BR>Parentheses expected to combine \"&\" with \"|\", as in (a & b) | c, "
              "found \"|\" at line 7, column 11.\n<BR>\n<BR><FONT color=\"red\">Fatal parsing "
              "error in c.spec !!</FONT>\n<BR>\n<BR> Pay attention (before or at): Line 7 Column "
              "11.\n<BR>\n<BR>Invalid sequence: |");
}

// A failing token that ends its line is reported as the last expression of that line.
TEST_F(Declarations, FatalReportLastExpressionForm) {
    Parsed r = parse_text("p\n*\n*\n*\nh = p )\n", "l.spec");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(decoded(r.messages),
              "\n<BR>\n<BR>A hazard name or the end of the file expected, found \")\" at line 5, "
              "column 7.\n<BR>\n<BR><FONT color=\"red\">Fatal parsing error in l.spec "
              "!!</FONT>\n<BR>\n<BR> Pay attention at the last expression of Line "
              "5.\n<BR>\n<BR>Invalid sequence: )");
}

// Pending tokens of a missing separator: the whole unconsumed declaration is listed.
TEST_F(Declarations, MissingSeparatorListsPendingTokens) {
    // With one "*" missing, h and k are both read as aliases, and the end of the file comes where
    // a further alias or the separator is due. The end token has no text, so the column is 1 - 0 -
    // 1 = 0, which still selects the column form.
    Parsed r = parse_text("p\n*\n*\nh = p\nk = p\n", "m.spec");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.messages.find("Line 6 Column 0.\n<BR>\n<BR>Invalid sequence: "), std::string::npos)
        << r.messages;
    // The hazard name is not committed until its "=" has been accepted, so h is listed together
    // with the p that was found in its place. The tokens are printed without a blank between them.
    r = parse_text("p\n*\n*\n*\nh p & q\n", "m.spec");
    EXPECT_NE(r.messages.find("Invalid sequence: hp"), std::string::npos) << r.messages;
}

// An alias that only names a node is a second name of it; a hazard naming the alias makes
// that node the hazard.
TEST_F(Declarations, AliasesAreSecondNames) {
    // Both kinds of alias appear here: a and c name nodes that already have a name, while b names
    // a new one. Three of the four names that the hazards use in their formulas are aliases, and
    // the fourth, h1, is an earlier hazard.
    Parsed r = parse_text("p\nq\n*\n*\n"
                          "a = p\n"
                          "b = p & q\n"
                          "c = b\n"
                          "*\n"
                          "h1 = a %the door%\n"
                          "h2 = c | h1\n"
                          "h3 = F[0,2] c\n");
    ASSERT_TRUE(r.ok) << r.messages;
    FormulaNode* p = node_named("p");
    // The path is h1 to a to p: the alias makes no node of its own, so the root of the first
    // hazard is the proposition.
    EXPECT_EQ(hazard(0), p);
    EXPECT_STREQ(p->name, "p") << "the node keeps its own name";
    EXPECT_STREQ(p->hazard_name, "h1");
    // The description is written as "%the door%" but kept with a blank at each end.
    EXPECT_STREQ(p->description, " the door ");
    EXPECT_EQ(p->list_required, 1) << "an immediate hazard keeps its list";
    // Found as b and not as c, because "c = b" meets a node that is already named and leaves that
    // name alone.
    FormulaNode* b = node_named("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->kind, KIND_AND);
    EXPECT_EQ(hazard(1)->first, b) << "c is b";
    EXPECT_EQ(hazard(1)->second, p) << "hazard names are ordinary names";
    EXPECT_EQ(hazard(1)->hazard_name, std::string("h2"));
    // pars_hazards sets only the hazard name, so a formula built for a hazard has no name of its
    // own.
    EXPECT_EQ(hazard(1)->name, nullptr) << "a hazard formula gets no alias name";
    // F[0,2] makes the third hazard delayed, and pars_hazards asks for the list only when the
    // formula is not.
    EXPECT_EQ(hazard(2)->list_required, 0) << "a delayed hazard";
    EXPECT_EQ(engine.hazards.count, 3);
}

TEST_F(Declarations, Arrays) {
    // The three arrays cover size 0, two plain values, and an array inside an array. The sizes are
    // also written with and without blanks inside the brackets, and trio's formulas are spread
    // over two lines.
    Parsed r = parse_text("p\n*\nspeed\nlimit\n*\n"
                          "empty [0]\n"
                          "pair [2] speed 'double_cst' 100\n"
                          "fast = '>' pair\n"
                          "trio [ 2 ] pair\n (F[0,1] p) & speed\n"
                          "*\n"
                          "h = fast\n");
    ASSERT_TRUE(r.ok) << r.messages;
    ASSERT_EQ(engine.hazards.count, 1);
    FormulaNode* fast = hazard(0);
    // The '>' node is new when the alias is declared, so it takes the alias name; the hazard h
    // then points at the same node.
    EXPECT_STREQ(fast->name, "fast");
    FormulaNode* pair = fast->first;
    EXPECT_EQ(pair->kind, KIND_ARRAY);
    // The array branch of pars_aliases enters the name in the symbol table but sets none on the
    // node, which is why the other two arrays are searched for by kind below.
    EXPECT_EQ(pair->name, nullptr) << "an array gets no name of its own";
    EXPECT_EQ(pair->width, 2);
    EXPECT_EQ(pair->components->count, 2);
    // The size-0 array and the mixed one: components in order, delayed when one is.
    FormulaNode* empty = nullptr;
    FormulaNode* trio = nullptr;
    // With pair left out, the first array met is taken as empty and the next as trio, so the
    // search relies on the list keeping the order of declaration.
    for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next) {
        if (c->node->kind != KIND_ARRAY || c->node == pair) continue;
        (empty ? trio : empty) = c->node;
    }
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(trio, nullptr);
    EXPECT_EQ(empty->components->count, 0);
    EXPECT_EQ(trio->components->count, 2);
    // Width counts values, not components: pair brings 2 and the guarded speed brings 1, so two
    // components give 3.
    EXPECT_EQ(trio->width, 3);
    // The F[0,1] inside the second component is delayed, and that passes on to the whole array.
    EXPECT_EQ(trio->delayed, 1);
}

// A construction failure inside the parse fails the parse without stopping the monitor: the
// failure handler and the type lookup are restored, construction_failed is left as it was.
TEST_F(Declarations, ConstructionFailureBecomesParseFailure) {
    // The setter returns the handler it replaces, so setting null and putting the result back is a
    // way to read the current one.
    engine_failure_fn before = set_engine_failure_handler(nullptr);
    set_engine_failure_handler(before);
    // A proposition carries no value, so the first p is already refused as an array component.
    Parsed r = parse_text("p\n*\n*\narr [2] p p\n*\n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(engine.construction_failed, 0);
    EXPECT_EQ(engine.parse_failed, 1);
    // Reads the handler again in the same way; it has to be the one from before the parse. The
    // next line puts it back, because the read itself has cleared it.
    EXPECT_EQ(set_engine_failure_handler(nullptr), before);
    set_engine_failure_handler(before);
    std::size_t dim = r.messages.find("Dimension of an array component must be > 0 !!");
    ASSERT_NE(dim, std::string::npos);
    // Both components are equally wrong, so a second message would show that the parse went on
    // after the first failure.
    EXPECT_EQ(r.messages.find("Dimension", dim + 1), std::string::npos) << "the first one stops";
}

TEST_F(Declarations, FileEntry) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/pelidor_specXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "door\n*\nspeed\n*\n*\nh = door & (F[0,2] door)\n";
    // The size is reduced by one to keep the terminating zero byte out of the file.
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);

    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* mem = open_memstream(&buffer, &size);
    bool ok;
    {
        QuietStdout quiet;
        ok = parse_specification_file(path, mem);
    }
    // The stream is closed before buffer and size are used, and the buffer is the caller's to
    // free.
    std::fclose(mem);
    std::string messages(buffer, size);
    std::free(buffer);
    EXPECT_TRUE(ok) << messages;
    EXPECT_EQ(messages, std::string("\n<BR>\n<BR>") + path +
                            " file parsed successfully !!\n<BR>\n<BR>End of this file : Line "
                            "7, Column 1");
    EXPECT_EQ(engine.hazards.count, 1);
    // Needed before the check below, which refuses to run while a run still holds nodes.
    engine_teardown();

    // Plain text for a console check; the run's nodes are gone afterwards.
    std::vector<std::string> lines;
    {
        QuietStdout quiet;
        EXPECT_TRUE(check_specification_file(path, lines));
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(path) + " file parsed successfully !!");
    EXPECT_EQ(lines[1], "End of this file : Line 7, Column 1");
    EXPECT_EQ(lines[2].rfind("Inputs: ", 0), 0u) << "the summary follows the messages";
    EXPECT_EQ(engine.all_nodes, nullptr);
    // The file is removed so that the same call can be tried on a path that no longer exists.
    unlink(path);

    {
        QuietStdout quiet;
        EXPECT_FALSE(check_specification_file(path, lines));
    }
    // The vector still held the lines of the successful check; a size of 1 shows that they were
    // replaced and not added to.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("File ") + path + " not found !");
}

TEST_F(Declarations, PlainTextMessages) {
    // Each case pairs a message as written for the HTML report with the lines a console should
    // show. Line breaks in either letter case split the text, empty pieces disappear, and blanks
    // at the start of a line are dropped.
    struct Case {
        const char* html;
        std::vector<std::string> lines;
    } cases[] = {
        {"\n<BR>\n<BR><FONT color=\"red\">Fatal parsing error in a.spec !!</FONT>\n<BR>\n<BR> Pay "
         "attention (before or at): Line 7 Column 11.\n<BR>\n<BR>Invalid sequence: B[2,<]p<=q",
         {"Fatal parsing error in a.spec !!", "Pay attention (before or at): Line 7 Column 11.",
          "Invalid sequence: B[2,<]p<=q"}},
        {" \n<BR>\n<BR>Atom sum already declared !!", {"Atom sum already declared !!"}},
        {"\n<BR>Projection supports only coordinate 0->31\n<BR>",
         {"Projection supports only coordinate 0->31"}},
        {"a<BR>b<br>c", {"a", "b", "c"}},
        {"", {}},
        // Outside text written as text reads back as written; other ampersands stay.
        {"\n<BR>\n<BR>Unkown user function &lt;img src=x&gt; &amp;&quot;q&quot; !!",
         {"Unkown user function <img src=x> &\"q\" !!"}},
        {"Invalid sequence: p &amp; &amp;lt; &nbsp &", {"Invalid sequence: p & &lt; &nbsp &"}},
    };
    // Two cases mark the limits of the clean-up. In "B[2,<]p<=q" the "<" signs begin no tag and
    // have to stay, and "&amp;lt;" has to become "&lt;" and not "<", so entities are decoded once
    // only.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(parse_messages_plain(c.html), c.lines);
    }
}

// A check refuses to run while a monitor run holds nodes (it would tear them down).
TEST_F(Declarations, CheckRefusesDuringARun) {
    // Leaves one hazard in the engine and does not tear it down, which is the state the check has
    // to respect.
    Parsed r = parse_text("p\n*\n*\n*\nh = p\n");
    ASSERT_TRUE(r.ok);
    std::vector<std::string> lines;
    EXPECT_FALSE(check_specification_file("/nonexistent", lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(engine.hazards.count, 1) << "the run is untouched";
}

} // namespace

namespace {

// The entry for a caller that made the symbol table and opened the lexer itself.
TEST_F(Declarations, PreparedStreamEntry) {
    // The order matters: the table has to exist before the library registers its names in it, and
    // the names have to be there before the parse, since declarations are tested against them.
    symtab_create();
    {
        QuietStdout quiet;
        lib_register();
    }
    TokenStream ts;
    lex_open_buffer(ts.lex, "p\n*\n*\n*\nh = p\n");
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* mem = open_memstream(&buffer, &size);
    ParseOptions options;
    // Sends the messages to the memory stream, so that they can be read back after the parse.
    options.messages = mem;
    EXPECT_TRUE(parse_opened_stream(ts, "s.spec", options));
    std::fclose(mem);
    std::string messages(buffer, size);
    std::free(buffer);
    EXPECT_NE(messages.find("s.spec file parsed successfully !!"), std::string::npos);
    EXPECT_TRUE(symtab_exists()) << "the table is the caller's";
    // The table stores the node pointer itself, so looking h up gives the same node that heads the
    // hazard list.
    EXPECT_EQ(symtab_lookup("h"), static_cast<void*>(hazard(0)));
    // The caller releases the table it made. The hazard counted afterwards shows that the nodes do
    // not depend on it.
    symtab_free();
    EXPECT_EQ(engine.hazards.count, 1);
}

} // namespace

namespace {

// The documented example file, line by line.
// A description is kept as written: slashes are no comment there.
TEST_F(Declarations, DescriptionKeepsSlashes) {
    // Both comment forms stand between the percent signs and have to survive there, while the "//"
    // on the next line is an ordinary comment and is skipped.
    Parsed r = parse_text("p\n*\n*\n*\nh = p %over 80 km/h // see /* note */%\n// end\n");
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_STREQ(hazard(0)->description, " over 80 km/h // see /* note */ ");
}

TEST_F(Declarations, ExampleFile) {
    Parsed r = parse_text("door_open\n"
                          "alarm\n"
                          "*\n"
                          "speed\n"
                          "*\n"
                          "pair [2] speed 'double_cst' 100\n"
                          "fast = '>' pair\n"
                          "*\n"
                          "h1 = alarm U[0,5] fast %alarm before overspeed%\n");
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(engine.proposition_count, 2);
    EXPECT_EQ(engine.signal_count, 1);
    EXPECT_EQ(node_named("door_open")->input_index, 0);
    EXPECT_EQ(node_named("alarm")->input_index, 1);
    EXPECT_EQ(node_named("speed")->input_index, 0);
    ASSERT_EQ(engine.hazards.count, 1);
    FormulaNode* h1 = hazard(0);
    EXPECT_EQ(shape(h1), "U[0,5](alarm,fast)");
    // The alias fast is resolved to its node, so the shape shows the comparison with the array's
    // two components in place of the name pair.
    EXPECT_EQ(shape(h1->second), "'>'((speed,100))");
    EXPECT_STREQ(h1->hazard_name, "h1");
    EXPECT_STREQ(h1->description, " alarm before overspeed ");
    EXPECT_EQ(h1->name, nullptr);
}

} // namespace

namespace {

// Without a stream of its own the parse writes into the report stream, pending tokens included.
TEST_F(Declarations, MessagesGoToTheReportStreamByDefault) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* mem = open_memstream(&buffer, &size);
    // Kept so that the stream in use before the test can be put back.
    std::FILE* previous = report_stream();
    report_stream_set(mem);
    bool ok;
    {
        QuietStdout quiet;
        // No message stream is set here, which is the case under test: the parse has to fall back
        // to the report stream.
        ParseOptions options;
        options.diagnostics = nullptr;
        ok = parse_specification_text("sum\n*\n*\n*\n", "r.spec", options);
    }
    // Put back before mem is closed, so that the report stream does not point at a closed file.
    report_stream_set(previous);
    std::fclose(mem);
    std::string messages(buffer, size);
    std::free(buffer);
    EXPECT_FALSE(ok);
    EXPECT_EQ(messages, " \n<BR>\n<BR>Atom sum already declared !!\n<BR>\n<BR><FONT "
                        "color=\"red\">Fatal parsing error in r.spec !!</FONT>\n<BR>\n<BR> Pay "
                        "attention at the last expression of Line 1.\n<BR>\n<BR>Invalid "
                        "sequence: sum");
}

} // namespace
