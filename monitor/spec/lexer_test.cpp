// Lexer and token stream: token recognition order and texts, positions, description echo,
// single reading of the input, and the stream's commit/rewind look-ahead.
#include "monitor/spec/lexer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace pelidor;

// Allocation failures on demand, for the lexer's out-of-memory path.
namespace {
bool fail_allocations = false;
}
void* operator new(std::size_t n) {
    if (fail_allocations) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

struct Tok {
    TokenKind kind;
    std::string text;
    bool operator==(const Tok&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tok& t) {
    os << token_kind_name(t.kind) << " \"";
    for (char c : t.text) {
        if (c == '\n')
            os << "\\n";
        else if (c == '\r')
            os << "\\r";
        else if (c == '\0')
            os << "\\0";
        else
            os << c;
    }
    return os << '"';
}

// Every token the lexer yields, whitespace included, up to and including end of file.
std::vector<Tok> lex_all(std::string_view input) {
    Lexer lx;
    lx.echo = nullptr;
    lex_open_buffer(lx, input);
    std::vector<Tok> out;
    for (std::size_t guard = 0; guard <= input.size() + 1; ++guard) {
        TokenKind k = lex_next_token(lx);
        out.push_back({k, lx.text});
        if (k == TOK_EOF) break;
    }
    return out;
}

// The tokens the parser sees, up to and including end of file.
std::vector<Tok> stream_all(std::string_view input) {
    TokenStream ts;
    ts.lex.echo = nullptr;
    lex_open_buffer(ts.lex, input);
    std::vector<Tok> out;
    TokenKind k = tok_open(ts);
    for (std::size_t guard = 0; guard <= input.size() + 1; ++guard) {
        out.push_back({k, tok_text(ts)});
        if (k == TOK_EOF) break;
        k = tok_next(ts);
    }
    tok_close(ts);
    return out;
}

struct Case {
    const char* name;
    std::string input;
    std::vector<Tok> expected; // end of file is appended implicitly
};

const std::string ID200(200, 'v');

const std::vector<Case> CASES = {
    // Operators are matched no further than needed; identifiers start lowercase or "_".
    {"implication", "p1 -> q", {{TOK_IDENT, "p1"}, {TOK_IMPLIES, "->"}, {TOK_IDENT, "q"}}},
    {"negative number", "p1 -1", {{TOK_IDENT, "p1"}, {TOK_NUMBER, "-1"}}},
    {"dash neither number nor arrow", "a-b", {{TOK_IDENT, "a"}, {TOK_UNRECOGNISED, "-b"}}},
    {"F then ident", "Fp", {{TOK_F, "F"}, {TOK_IDENT, "p"}}},
    {"Top then ident", "Topx", {{TOK_TOP, "Top"}, {TOK_IDENT, "x"}}},
    {"Top0 preferred", "Top0x", {{TOK_TOP0, "Top0"}, {TOK_IDENT, "x"}}},
    {"B then ident", "Box", {{TOK_B, "B"}, {TOK_IDENT, "ox"}}},
    {"Bot then ident", "Botx", {{TOK_BOT, "Bot"}, {TOK_IDENT, "x"}}},
    {"Bot1 preferred", "Bot1x", {{TOK_BOT1, "Bot1"}, {TOK_IDENT, "x"}}},
    {"A0 then number", "A01", {{TOK_A0, "A0"}, {TOK_NUMBER, "1"}}},
    {"A then number", "A1", {{TOK_A, "A"}, {TOK_NUMBER, "1"}}},
    {"uppercase start is not an ident", "Ab", {{TOK_A, "A"}, {TOK_IDENT, "b"}}},
    {"unknown uppercase word", "Tox", {{TOK_UNRECOGNISED, "Tox"}}},
    {"WS", "WS", {{TOK_WS, "WS"}}},
    {"W alone", "W S", {{TOK_UNRECOGNISED, "W"}, {TOK_S, "S"}}},
    {"uppercase inside an ident", "pWUq", {{TOK_IDENT, "pWUq"}}},
    {"ident chars", "_a!?B9 !a", {{TOK_IDENT, "_a!?B9"}, {TOK_NOT, "!"}, {TOK_IDENT, "a"}}},
    {"event mark", "door^", {{TOK_IDENT, "door"}, {TOK_CARET, "^"}}},
    {"every operator",
     "F G E N V P B U WU S WS & | -> ! , A X # J LC LI Ls D@ ^ *",
     {{TOK_F, "F"},     {TOK_G, "G"},   {TOK_E, "E"},   {TOK_N, "N"},        {TOK_V, "V"},
      {TOK_P, "P"},     {TOK_B, "B"},   {TOK_U, "U"},   {TOK_WU, "WU"},      {TOK_S, "S"},
      {TOK_WS, "WS"},   {TOK_AND, "&"}, {TOK_OR, "|"},  {TOK_IMPLIES, "->"}, {TOK_NOT, "!"},
      {TOK_COMMA, ","}, {TOK_A, "A"},   {TOK_X, "X"},   {TOK_HASH, "#"},     {TOK_J, "J"},
      {TOK_LC, "LC"},   {TOK_LI, "LI"}, {TOK_LS, "Ls"}, {TOK_D_AT, "D@"},    {TOK_CARET, "^"},
      {TOK_STAR, "*"}}},
    {"symbols unspaced",
     ">=><=< =[](){}",
     {{TOK_GE, ">="},
      {TOK_GT, ">"},
      {TOK_LE, "<="},
      {TOK_LT, "<"},
      {TOK_EQ, "="},
      {TOK_LBRACKET, "["},
      {TOK_RBRACKET, "]"},
      {TOK_LPAREN, "("},
      {TOK_RPAREN, ")"},
      {TOK_LBRACE, "{"},
      {TOK_RBRACE, "}"}}},
    {"window",
     "U[0,5.25[",
     {{TOK_U, "U"},
      {TOK_LBRACKET, "["},
      {TOK_NUMBER, "0"},
      {TOK_COMMA, ","},
      {TOK_NUMBER, "5.25"},
      {TOK_LBRACKET, "["}}},
    {"late operators need their second char",
     "L D D@p",
     {{TOK_UNRECOGNISED, "L"}, {TOK_UNRECOGNISED, "D"}, {TOK_D_AT, "D@"}, {TOK_IDENT, "p"}}},
    // Numbers.
    {"point without digit", "1. x", {{TOK_UNRECOGNISED, "1."}, {TOK_IDENT, "x"}}},
    {"point then letter", "5.]", {{TOK_UNRECOGNISED, "5.]"}}},
    {"two points", "-1.5.2", {{TOK_NUMBER, "-1.5"}, {TOK_UNRECOGNISED, ".2"}}},
    {"number then ident", "12ab", {{TOK_NUMBER, "12"}, {TOK_IDENT, "ab"}}},
    {"no leading digit", "-.5 --1", {{TOK_UNRECOGNISED, "-.5"}, {TOK_UNRECOGNISED, "--1"}}},
    // Quoted names.
    {"quoted",
     "{'sum','max'}",
     {{TOK_LBRACE, "{"},
      {TOK_QUOTED, "sum"},
      {TOK_COMMA, ","},
      {TOK_QUOTED, "max"},
      {TOK_RBRACE, "}"}}},
    {"quoted over a newline", "'a\nb' 'x'", {{TOK_QUOTED, "a\nb"}, {TOK_QUOTED, "x"}}},
    {"empty quoted", "''", {{TOK_QUOTED, ""}}},
    {"unterminated quoted", "'ab cd", {{TOK_UNRECOGNISED, "'ab"}, {TOK_IDENT, "cd"}}},
    // Comments, removed below the token level.
    {"lone slash dropped", "x/y", {{TOK_IDENT, "xy"}}},
    {"slash at end", "x/", {{TOK_IDENT, "x"}}},
    {"line comment", "a // b c\nd", {{TOK_IDENT, "a"}, {TOK_IDENT, "d"}}},
    {"comment joins", "a/**/b", {{TOK_IDENT, "ab"}}},
    {"two stars close", "a /* x **/ b", {{TOK_IDENT, "a"}, {TOK_IDENT, "b"}}},
    {"slash star slash does not close", "a /*/ b */ c", {{TOK_IDENT, "a"}, {TOK_IDENT, "c"}}},
    {"adjacent comments", "a /* x *//* y */b", {{TOK_IDENT, "a"}, {TOK_IDENT, "b"}}},
    {"comment then line comment", "a /* x *///y\nb", {{TOK_IDENT, "a"}, {TOK_IDENT, "b"}}},
    {"unterminated block comment", "a /* b", {{TOK_IDENT, "a"}, {TOK_UNRECOGNISED, "/*"}}},
    {"comment inside quoted",
     "'a//b'\n'c'",
     {{TOK_QUOTED, "a\n"}, {TOK_IDENT, "c"}, {TOK_UNRECOGNISED, "'"}}},
    // Descriptions.
    {"description",
     "h = p %speed over limit%",
     {{TOK_IDENT, "h"}, {TOK_EQ, "="}, {TOK_IDENT, "p"}, {TOK_DESCRIPTION, " speed over limit "}}},
    {"empty description", "%%x", {{TOK_DESCRIPTION, "  "}, {TOK_IDENT, "x"}}},
    {"description without close",
     "%open ( q\nr",
     {{TOK_IDENT, "open"}, {TOK_LPAREN, "("}, {TOK_IDENT, "q"}, {TOK_IDENT, "r"}}},
    {"slashes kept in a description",
     "%x // y%\n%80 km/h /* */%",
     {{TOK_DESCRIPTION, " x // y "}, {TOK_DESCRIPTION, " 80 km/h /* */ "}}},
    {"comment after a description", "%a%// b\nc", {{TOK_DESCRIPTION, " a "}, {TOK_IDENT, "c"}}},
    {"closed description then text",
     "%a // b%c\nd",
     {{TOK_DESCRIPTION, " a // b "}, {TOK_IDENT, "c"}, {TOK_IDENT, "d"}}},
    {"unclosed description with a line comment",
     "%a // b\nc",
     {{TOK_IDENT, "a"}, {TOK_IDENT, "c"}}},
    {"unclosed description over a block comment",
     "%a /* b\n c */ d",
     {{TOK_IDENT, "a"}, {TOK_IDENT, "d"}}},
    {"description at end of file", "%a b", {{TOK_IDENT, "a"}, {TOK_IDENT, "b"}}},
    // Carriage returns: folded when they end a line, otherwise not whitespace.
    {"lone carriage return",
     "p\r q",
     {{TOK_IDENT, "p"}, {TOK_UNRECOGNISED, "\r"}, {TOK_IDENT, "q"}}},
    {"carriage return starts a token", "\rq", {{TOK_UNRECOGNISED, "\rq"}}},
    {"crlf", "p\r\nq\r\n", {{TOK_IDENT, "p"}, {TOK_IDENT, "q"}}},
    // Other bytes.
    {"punctuation",
     "@x y $(",
     {{TOK_UNRECOGNISED, "@x"}, {TOK_IDENT, "y"}, {TOK_UNRECOGNISED, "$("}}},
    {"high bytes",
     "\xc3\xa9t\xc3\xa9 e",
     {{TOK_UNRECOGNISED, "\xc3\xa9t\xc3\xa9"}, {TOK_IDENT, "e"}}},
    {"nul byte",
     std::string("a\0b", 3),
     {{TOK_IDENT, "a"}, {TOK_UNRECOGNISED, std::string("\0b", 2)}}},
    {"empty", "", {}},
    {"only whitespace", " \t\n\n ", {}},
    // The longest texts kept.
    {"identifier of 127",
     ID200.substr(0, 127) + " x",
     {{TOK_IDENT, ID200.substr(0, 127)}, {TOK_IDENT, "x"}}},
    {"quoted of 126", "'" + ID200.substr(0, 126) + "'", {{TOK_QUOTED, ID200.substr(0, 126)}}},
    {"description of 127",
     "%" + ID200.substr(0, 125) + "%",
     {{TOK_DESCRIPTION, " " + ID200.substr(0, 125) + " "}}},
    // A small file with its four sections.
    {"file",
     "door\nalarm ^\n*\nspeed\n*\nfast = '>' pair\n*\nh1 = alarm U[0,5] fast",
     {{TOK_IDENT, "door"},  {TOK_IDENT, "alarm"}, {TOK_CARET, "^"},    {TOK_STAR, "*"},
      {TOK_IDENT, "speed"}, {TOK_STAR, "*"},      {TOK_IDENT, "fast"}, {TOK_EQ, "="},
      {TOK_QUOTED, ">"},    {TOK_IDENT, "pair"},  {TOK_STAR, "*"},     {TOK_IDENT, "h1"},
      {TOK_EQ, "="},        {TOK_IDENT, "alarm"}, {TOK_U, "U"},        {TOK_LBRACKET, "["},
      {TOK_NUMBER, "0"},    {TOK_COMMA, ","},     {TOK_NUMBER, "5"},   {TOK_RBRACKET, "]"},
      {TOK_IDENT, "fast"}}},
};

TEST(Lexer, TokenTable) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        std::vector<Tok> expected = c.expected;
        expected.push_back({TOK_EOF, ""});
        EXPECT_EQ(stream_all(c.input), expected);
    }
}

// At the lexer level whitespace is one token per character, and a failed description leaves its
// opening mark as a space.
TEST(Lexer, WhitespaceTokens) {
    const std::vector<Tok> expected = {{TOK_IDENT, "a"}, {TOK_SPACE, "\t"}, {TOK_SPACE, " "},
                                       {TOK_IDENT, "b"}, {TOK_SPACE, "\n"}, {TOK_SPACE, " "},
                                       {TOK_IDENT, "c"}, {TOK_EOF, ""}};
    EXPECT_EQ(lex_all("a\t b\n%c"), expected);
}

// Tokens the lexer refuses itself: too long (never cut, so two long names sharing a prefix stay
// apart) and a block comment that swallows the rest of the file. Each is one unrecognised token
// carrying its fault and the line it points at; its text is shortened for display only.
TEST(Lexer, RefusedTokens) {
    struct Refused {
        const char* name;
        std::string input;
        LexFault fault;
        int32_t line;
        std::string text;
    } cases[] = {
        {"identifier of 128", "p\n" + std::string(128, 'a') + "1", LEX_FAULT_TOO_LONG, 2,
         std::string(40, 'a') + "..."},
        {"long identifiers sharing a prefix", "\n\n" + ID200 + "2", LEX_FAULT_TOO_LONG, 3,
         ID200.substr(0, 40) + "..."},
        {"number", std::string(130, '7'), LEX_FAULT_TOO_LONG, 1, std::string(40, '7') + "..."},
        {"unrecognised", "@" + ID200, LEX_FAULT_TOO_LONG, 1, "@" + ID200.substr(0, 39) + "..."},
        {"quoted of 127", "x\n'" + ID200.substr(0, 127) + "'", LEX_FAULT_TOO_LONG, 2,
         "'" + ID200.substr(0, 39) + "..."},
        {"description of 128", "%" + ID200.substr(0, 126) + "%", LEX_FAULT_TOO_LONG, 1,
         " " + ID200.substr(0, 39) + "..."},
        {"open comment", "a\n/* b\nc\n", LEX_FAULT_OPEN_COMMENT, 2, "/*"},
        {"open comment after a closed one", "/* */ a /*/", LEX_FAULT_OPEN_COMMENT, 1, "/*"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        TokenStream ts;
        ts.lex.echo = nullptr;
        lex_open_buffer(ts.lex, c.input);
        TokenKind k = tok_open(ts);
        while (k != TOK_EOF && tok_current(ts).fault == LEX_FAULT_NONE) k = tok_next(ts);
        const Token& t = tok_current(ts);
        EXPECT_EQ(t.kind, TOK_UNRECOGNISED);
        EXPECT_EQ(t.fault, c.fault);
        EXPECT_EQ(t.fault_line, c.line);
        EXPECT_EQ(t.text, c.text);
        EXPECT_NE(lex_fault_message(t).find("line " + std::to_string(c.line)), std::string::npos)
            << lex_fault_message(t);
        tok_close(ts);
    }
}

// The lexer's buffer stays bounded per token whatever the input: a huge name, a description
// mark whose close never comes, a quote never closed.
TEST(LexerRobustness, MemoryPerTokenIsBounded) {
    const std::string huge(1 << 20, 'n');
    std::string words;
    for (int i = 0; i < (1 << 18); ++i) words += "ab ";
    const std::string inputs[] = {huge, "%" + words + "%", "'" + words, "x /* " + words};
    for (const std::string& input : inputs) {
        Lexer lx;
        lx.echo = nullptr;
        lex_open_buffer(lx, input);
        std::size_t most = 0;
        for (int i = 0; i < (1 << 19); ++i) {
            TokenKind k = lex_next_token(lx);
            most = std::max(most, lx.cells.capacity() + lx.src.replay.capacity());
            if (k == TOK_EOF || lx.fault != LEX_FAULT_NONE) break;
        }
        EXPECT_LT(most, 4 * LEX_LOOKAHEAD_MAX) << input.substr(0, 10);
    }
}

TEST(Lexer, EndOfFileIsSticky) {
    Lexer lx;
    lex_open_buffer(lx, "x");
    EXPECT_EQ(lex_next_token(lx), TOK_IDENT);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lex_next_token(lx), TOK_EOF);
        EXPECT_EQ(lx.text, "");
        EXPECT_EQ(lex_next_char(lx), LEX_EOF);
    }
    lex_close(lx);
    EXPECT_EQ(lex_next_token(lx), TOK_EOF); // closed lexer reads as an empty file
}

// Per token: the line it begins on and the boundary position recorded after it (the position
// after the first character that follows it). A tab counts 5 columns.
TEST(Lexer, Positions) {
    struct Expect {
        TokenKind kind;
        int line, after_line, after_column;
    };
    struct PosCase {
        const char* name;
        std::string input;
        std::vector<Expect> tokens;
    };
    const std::vector<PosCase> cases = {
        {"ident then space at column 10",
         "abcdefghi x",
         {{TOK_IDENT, 1, 1, 11}, {TOK_IDENT, 1, 1, 12}, {TOK_EOF, 1, 1, 12}}},
        {"ident then newline", "ab\ncd", {{TOK_IDENT, 1, 2, 1}, {TOK_IDENT, 2, 2, 3}}},
        {"tab", "\tx y", {{TOK_IDENT, 1, 1, 8}, {TOK_IDENT, 1, 1, 9}}},
        {"block comment over three lines",
         "a /* 1\n2\n3 */ b\nc",
         {{TOK_IDENT, 1, 1, 3}, {TOK_IDENT, 3, 4, 1}, {TOK_IDENT, 4, 4, 2}}},
        {"line comment keeps its newline",
         "a // x\nb",
         {{TOK_IDENT, 1, 1, 3}, {TOK_IDENT, 2, 2, 2}}},
        {"crlf is one line end",
         "a\r\nb\r\n",
         {{TOK_IDENT, 1, 2, 1}, {TOK_IDENT, 2, 3, 1}, {TOK_EOF, 3, 3, 1}}},
        {"comment before the first token", "/*\n*/p", {{TOK_IDENT, 2, 2, 4}}},
        {"no final newline",
         "p = q",
         {{TOK_IDENT, 1, 1, 3}, {TOK_EQ, 1, 1, 5}, {TOK_IDENT, 1, 1, 6}, {TOK_EOF, 1, 1, 6}}},
    };
    for (const PosCase& c : cases) {
        SCOPED_TRACE(c.name);
        Lexer lx;
        lex_open_buffer(lx, c.input);
        EXPECT_EQ(lx.start_line, 1);
        EXPECT_EQ(lx.start_column, 1);
        for (std::size_t i = 0; i < c.tokens.size(); ++i) {
            SCOPED_TRACE(i);
            TokenKind k;
            while ((k = lex_next_token(lx)) == TOK_SPACE) {
            }
            EXPECT_EQ(k, c.tokens[i].kind);
            EXPECT_EQ(lx.token_line, c.tokens[i].line);
            EXPECT_EQ(lx.start_line, c.tokens[i].after_line);
            EXPECT_EQ(lx.start_column, c.tokens[i].after_column);
        }
    }
}

std::string read_back(std::FILE* f) {
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
}

TEST(Lexer, DescriptionIsEchoed) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Lexer lx;
    lx.echo = out;
    lex_open_buffer(lx, "%speed over limit% %no close\n");
    while (lex_next_token(lx) != TOK_EOF) {
    }
    EXPECT_EQ(read_back(out), "\nDescription:  speed over limit \n");
    std::fclose(out);
}

// A file gives the same tokens as the same bytes in memory, and is read once.
TEST(Lexer, ReadsAFileOnce) {
    const std::string text = "p\nq ^\n*\n*\n*\nh = p U[0,1] q %d% // c\n";
    char path[] = "/tmp/pelidor_lexer_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE* f = fdopen(fd, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);

    TokenStream ts;
    ts.lex.echo = nullptr;
    ASSERT_TRUE(lex_open_path(ts.lex, path));
    std::vector<Tok> got;
    for (TokenKind k = tok_open(ts);; k = tok_next(ts)) {
        got.push_back({k, tok_text(ts)});
        if (k == TOK_EOF) break;
    }
    EXPECT_EQ(got, stream_all(text));
    EXPECT_EQ(ts.lex.src.bytes_read, text.size());
    tok_close(ts);
    std::remove(path);

    Lexer missing;
    EXPECT_FALSE(lex_open_path(missing, "/nonexistent/pelidor/spec.txt"));
    EXPECT_FALSE(missing.open);
}

// ---- token stream ---------------------------------------------------------------------------

TEST(TokenStream, CommitAndRewind) {
    TokenStream ts;
    lex_open_buffer(ts.lex, "a b\nc d");
    ASSERT_EQ(tok_open(ts), TOK_IDENT);
    EXPECT_EQ(tok_text(ts), "a");
    EXPECT_EQ(tok_current(ts).line, 1);
    tok_next(ts);
    tok_next(ts);
    EXPECT_EQ(tok_text(ts), "c");
    EXPECT_EQ(tok_current(ts).line, 2);
    EXPECT_EQ(tok_boundary_line(ts), 2);
    EXPECT_EQ(tok_boundary_column(ts), 3); // after the space that follows c
    const std::size_t read = ts.lex.src.bytes_read;

    tok_rewind(ts); // back to the commit point made by tok_open
    EXPECT_EQ(tok_text(ts), "a");
    tok_next(ts);
    EXPECT_EQ(tok_text(ts), "b");
    tok_next(ts);
    EXPECT_EQ(tok_text(ts), "c");
    EXPECT_EQ(ts.lex.src.bytes_read, read); // replayed, not lexed again

    tok_rewind(ts);
    tok_next(ts);
    tok_commit(ts); // at b
    tok_next(ts);
    tok_next(ts);
    EXPECT_EQ(tok_text(ts), "d");
    tok_rewind(ts);
    EXPECT_EQ(tok_text(ts), "b"); // never further back than the last commit

    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    tok_print_pending(ts, out);
    EXPECT_EQ(read_back(out), "bcd"); // from the commit point to the newest record
    std::fclose(out);

    tok_next(ts);
    tok_next(ts);
    EXPECT_EQ(tok_next(ts), TOK_EOF);
    const std::size_t live = ts.end;
    EXPECT_EQ(tok_next(ts), TOK_EOF);
    EXPECT_EQ(tok_next(ts), TOK_EOF);
    EXPECT_EQ(ts.end, live); // end of file adds no records
    tok_close(ts);
}

TEST(TokenStream, PendingAfterFailedDeclaration) {
    TokenStream ts;
    ts.lex.echo = nullptr;
    lex_open_buffer(ts.lex, "h1 = p & q & r\n");
    tok_open(ts);
    tok_next(ts);
    tok_next(ts);
    tok_commit(ts); // at p
    while (tok_next(ts) != TOK_EOF) {
    }
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    tok_print_pending(ts, out);
    EXPECT_EQ(read_back(out), "p&q&r");
    std::fclose(out);
    tok_close(ts);
}

// Committed records are recycled: a long file parsed with frequent commits keeps few records.
TEST(TokenStream, RecordsAreRecycled) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "p" + std::to_string(i) + " ";
    TokenStream ts;
    lex_open_buffer(ts.lex, text);
    int count = 0;
    int ahead = 0; // tokens moved past since the last commit
    for (TokenKind k = tok_open(ts); k != TOK_EOF; k = tok_next(ts), ++ahead) {
        EXPECT_EQ(tok_text(ts), "p" + std::to_string(count++));
        if (ahead == 3) { // look three tokens ahead, back off, then take them
            tok_rewind(ts);
            for (int i = 0; i < 3; ++i) tok_next(ts);
            tok_commit(ts);
            ahead = 0;
        }
    }
    EXPECT_EQ(count, 20000);
    EXPECT_LE(ts.records.size(), 16u);
    EXPECT_LT(ts.lex.cells.size(), 4096u);
    tok_close(ts);
}

// Random commits, rewinds and steps agree with the plain token sequence.
TEST(TokenStream, RandomWalkMatchesSequence) {
    std::string text;
    std::mt19937 rng(7);
    const char* words[] = {"p", "q1", "U", "[", "0",   ",",    "5.5",
                           "]", "&",  "(", ")", "'f'", "%d%\n"};
    for (int i = 0; i < 3000; ++i) text += std::string(words[rng() % 13]) + " ";
    const std::vector<Tok> seq = stream_all(text);
    ASSERT_EQ(seq.back().kind, TOK_EOF);

    TokenStream ts;
    ts.lex.echo = nullptr;
    lex_open_buffer(ts.lex, text);
    tok_open(ts);
    std::size_t cursor = 0, commit = 0;
    for (int step = 0; step < 20000; ++step) {
        unsigned op = rng() % 10;
        if (op < 6) {
            tok_next(ts);
            if (cursor + 1 < seq.size()) ++cursor;
        } else if (op < 8) {
            tok_commit(ts);
            commit = cursor;
        } else {
            tok_rewind(ts);
            cursor = commit;
        }
        ASSERT_EQ((Tok{tok_kind(ts), tok_text(ts)}), seq[cursor]) << "step " << step;
    }
    tok_close(ts);
}

// ---- robustness -----------------------------------------------------------------------------

// Without comments, quotes, descriptions or carriage returns, the texts of the lexer's tokens
// put back together are exactly the input.
TEST(LexerRobustness, TokensCoverTheInput) {
    const std::string alphabet = "abzAFTopBot10WUSLCIJD@-.>=<[](){}*,&|!^#?_xyz \t\n$~";
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::string input;
        std::size_t len = rng() % 60;
        for (std::size_t i = 0; i < len; ++i) input += alphabet[rng() % alphabet.size()];
        std::string joined;
        for (const Tok& t : lex_all(input)) {
            EXPECT_NE(t.kind, 39);
            EXPECT_NE(t.kind, TOK_DESCRIPTION);
            joined += t.text;
        }
        EXPECT_EQ(joined, input) << "round " << round;
    }
}

// Any bytes: terminates at end of file, texts stay within bounds, every kind is valid.
TEST(LexerRobustness, ArbitraryBytes) {
    std::mt19937 rng(5);
    const std::string special = "%/'*\r\n\t -.0A";
    for (int round = 0; round < 300; ++round) {
        std::string input;
        std::size_t len = rng() % 400;
        for (std::size_t i = 0; i < len; ++i) {
            input += (rng() % 2) ? special[rng() % special.size()] : static_cast<char>(rng() % 256);
        }
        std::vector<Tok> toks = lex_all(input);
        ASSERT_FALSE(toks.empty());
        EXPECT_EQ(toks.back().kind, TOK_EOF) << "round " << round;
        for (const Tok& t : toks) {
            EXPECT_LE(t.text.size(), TOKEN_TEXT_MAX);
            EXPECT_NE(t.kind, 39);
            EXPECT_STRNE(token_kind_name(t.kind), "invalid");
        }
    }
}

// An unterminated quote at the top of a large file buffers the whole file once; the rest is
// then lexed from the buffer and the dead cells are released as tokens are consumed.
TEST(LexerRobustness, LargeLookAhead) {
    std::string text = "'open";
    for (int i = 0; i < 50000; ++i) text += " p";
    Lexer lx;
    lex_open_buffer(lx, text);
    EXPECT_EQ(lex_next_token(lx), TOK_UNRECOGNISED);
    EXPECT_EQ(lx.text, "'open");
    int idents = 0;
    for (TokenKind k; (k = lex_next_token(lx)) != TOK_EOF;) idents += k == TOK_IDENT;
    EXPECT_EQ(idents, 50000);
    EXPECT_EQ(lx.src.bytes_read, text.size());
    EXPECT_LT(lx.cells.size(), 4096u);
}

// An allocation that fails inside the lexer gives a refused token with its fault, not an abort.
TEST(LexerRobustness, AllocationFailureIsAFault) {
    Lexer lx;
    lx.echo = nullptr;
    lex_open_buffer(lx, "alpha beta");
    std::vector<CharCell>().swap(lx.cells); // the next character needs a new buffer
    lx.cells.push_back(CharCell{'a', 1, 2});
    lx.cells.shrink_to_fit();
    fail_allocations = true;
    TokenKind k = lex_next_token(lx);
    fail_allocations = false;
    EXPECT_EQ(k, TOK_UNRECOGNISED);
    EXPECT_EQ(lx.fault, LEX_FAULT_NO_MEMORY);
    Token t;
    t.fault = lx.fault;
    t.fault_line = lx.fault_line;
    EXPECT_NE(lex_fault_message(t).find("No memory left"), std::string::npos);
}

TEST(Lexer, KindNames) {
    EXPECT_STREQ(token_kind_name(TOK_IDENT), "ident");
    EXPECT_STREQ(token_kind_name(TOK_TOP0), "\"Top0\"");
    EXPECT_STREQ(token_kind_name(TOK_CARET), "\"^\"");
    EXPECT_STREQ(token_kind_name(static_cast<TokenKind>(77)), "invalid");
}

} // namespace
