// Lexer and token stream of the specification file. See lexer.hpp for the layers.
// Recognition tries its alternatives in a fixed order, each starting again from the token start;
// the buffered characters make those retries free of file access.
#include "monitor/spec/lexer.hpp"

#include <algorithm>
#include <climits>
#include <iterator>
#include <new>

namespace pelidor {

namespace {

constexpr const char* KIND_NAMES[] = {
    "ident",        "\"=\"",  "\">\"",   "\">=\"",   "\"<\"",   "\"<=\"",   "number", "space",
    "description",  "eof",    "\"J\"",   "\"(\"",    "\")\"",   "\"{\"",    "\"}\"",  "\"[\"",
    "\"]\"",        "\",\"",  "\"&\"",   "\"|\"",    "\"->\"",  "\"!\"",    "\"Ls\"", "\"D@\"",
    "\"S\"",        "\"WS\"", "\"U\"",   "\"WU\"",   "\"F\"",   "\"P\"",    "\"G\"",  "\"E\"",
    "\"B\"",        "\"V\"",  "\"Top\"", "\"Top0\"", "\"Bot\"", "\"Bot1\"", "\"*\"",  "unused",
    "unrecognised", "quoted", "\"A\"",   "\"A0\"",   "\"X\"",   "\"N\"",    "\"#\"",  "\"LC\"",
    "\"LI\"",       "\"^\"",
};
static_assert(sizeof(KIND_NAMES) / sizeof(KIND_NAMES[0]) == TOK_KIND_COUNT);

struct Spelling {
    const char* text;
    TokenKind kind;
};

// Alternative 6: one- and two-character symbols, longer spelling first.
constexpr Spelling SYMBOLS[] = {
    {"*", TOK_STAR},   {"=", TOK_EQ},     {">=", TOK_GE},      {">", TOK_GT},
    {"<=", TOK_LE},    {"<", TOK_LT},     {"[", TOK_LBRACKET}, {"]", TOK_RBRACKET},
    {"(", TOK_LPAREN}, {")", TOK_RPAREN}, {"{", TOK_LBRACE},   {"}", TOK_RBRACE},
};

// Alternative 8: operators; a spelling precedes every prefix of it.
constexpr Spelling OPERATORS[] = {
    {"F", TOK_F},     {"G", TOK_G},  {"E", TOK_E},        {"N", TOK_N},     {"Top0", TOK_TOP0},
    {"Top", TOK_TOP}, {"V", TOK_V},  {"Bot1", TOK_BOT1},  {"Bot", TOK_BOT}, {"P", TOK_P},
    {"B", TOK_B},     {"U", TOK_U},  {"WU", TOK_WU},      {"S", TOK_S},     {"WS", TOK_WS},
    {"&", TOK_AND},   {"|", TOK_OR}, {"->", TOK_IMPLIES}, {"!", TOK_NOT},   {",", TOK_COMMA},
    {"A0", TOK_A0},   {"A", TOK_A},  {"X", TOK_X},        {"#", TOK_HASH},
};

// Alternative 10: operators tried after end of file.
constexpr Spelling LATE_OPERATORS[] = {
    {"J", TOK_J}, {"LC", TOK_LC}, {"LI", TOK_LI}, {"Ls", TOK_LS}, {"D@", TOK_D_AT},
};

// Dead cells are dropped once they are this many and outnumber the live ones.
constexpr std::size_t COMPACT_MIN = 1024;

bool is_lower(int32_t c) {
    return (c >= 'a' && c <= 'z') || c == '_';
}
bool is_digit(int32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ident_char(int32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' ||
           c == '!' || c == '?';
}
bool is_space(int32_t c) {
    return c == ' ' || c == '\t' || c == '\n';
}

int32_t saturating_add(int32_t a, int32_t b) {
    return a > INT32_MAX - b ? INT32_MAX : a + b;
}

// ---- character source ---------------------------------------------------------------------

int raw_byte(ByteSource& s) {
    if (s.replay_pos < s.replay.size()) {
        int c = static_cast<unsigned char>(s.replay[s.replay_pos++]);
        if (s.replay_pos == s.replay.size()) {
            s.replay.clear();
            s.replay_pos = 0;
        }
        return c;
    }
    if (s.pushed != -2) {
        int c = s.pushed;
        s.pushed = -2;
        return c;
    }
    int c;
    if (s.file) {
        c = std::getc(s.file);
    } else if (s.pos < s.data.size()) {
        c = static_cast<unsigned char>(s.data[s.pos++]);
    } else {
        c = EOF;
    }
    if (c != EOF) ++s.bytes_read;
    return c == EOF ? LEX_EOF : c;
}

// One byte of the input with "\r\n" folded into "\n", so that a line end is one newline
// whichever convention wrote the file.
int read_byte(ByteSource& s) {
    int c = raw_byte(s);
    if (c == '\r') {
        int d = raw_byte(s);
        if (d == '\n') return '\n';
        s.pushed = d;
    }
    return c;
}

// Every byte taken from the input advances the running position, comment bytes included.
void advance_position(Lexer& lx, int c) {
    if (c == '\n') {
        lx.line = saturating_add(lx.line, 1);
        lx.column = 1;
    } else if (c == '\t') {
        lx.column = saturating_add(lx.column, 5);
    } else if (c != LEX_EOF) {
        lx.column = saturating_add(lx.column, 1);
    }
}

int take_byte(Lexer& lx) {
    int c = read_byte(lx.src);
    advance_position(lx, c);
    return c;
}

// Reads the next character that is not part of a comment. A line comment leaves its newline (or
// end of file); a block comment leaves the byte after "*/", which may itself open a comment. A
// block comment that reaches end of file is remembered with its line. Inside a description
// every byte is kept as written.
int32_t read_char(Lexer& lx) {
    int c = take_byte(lx);
    if (lx.raw) return c;
    while (c == '/') {
        int32_t slash_line = lx.line;
        int d = take_byte(lx);
        if (d == '/') {
            do {
                c = take_byte(lx);
            } while (c != '\n' && c != LEX_EOF);
            return c;
        }
        if (d != '*') return d; // a lone "/" is dropped
        int prev = 0;
        for (;;) {
            int e = take_byte(lx);
            if (e == LEX_EOF) {
                if (!lx.open_comment_line) lx.open_comment_line = slash_line;
                return LEX_EOF;
            }
            if (prev == '*' && e == '/') break;
            prev = e;
        }
        c = take_byte(lx);
    }
    return c;
}

void append_cell(Lexer& lx) {
    int32_t c = read_char(lx);
    lx.cells.push_back(CharCell{c, lx.line, lx.column});
}

// Gives the characters of cells [from, end) back to the source, to be read again from the
// position reached before them (comments are then removed as usual).
void give_back(Lexer& lx, std::size_t from) {
    if (from >= lx.cells.size() || from == 0) return;
    std::string again;
    for (std::size_t i = from; i < lx.cells.size(); ++i)
        if (lx.cells[i].c != LEX_EOF) again.push_back(static_cast<char>(lx.cells[i].c));
    again.append(lx.src.replay, lx.src.replay_pos, std::string::npos);
    lx.src.replay.swap(again);
    lx.src.replay_pos = 0;
    lx.cells.resize(from);
    lx.line = lx.cells[from - 1].line;
    lx.column = lx.cells[from - 1].column;
    if (lx.cur >= from) lx.cur = from - 1;
}

// ---- character buffer -----------------------------------------------------------------------

int32_t current(const Lexer& lx) {
    return lx.cells[lx.cur].c;
}
void back_to_start(Lexer& lx) {
    lx.cur = lx.head;
}

// Matches `s` at the token start; on success the current cell is the character after it.
bool match(Lexer& lx, const char* s) {
    back_to_start(lx);
    for (; *s; ++s) {
        if (current(lx) != static_cast<unsigned char>(*s)) return false;
        lex_next_char(lx);
    }
    return true;
}

TokenKind match_table(Lexer& lx, const Spelling* table, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (match(lx, table[i].text)) return table[i].kind;
    }
    return TOK_UNRECOGNISED;
}

// Copies cells [from, to) into the token text buffer, cut to `max` characters.
void copy_text(Lexer& lx, std::size_t from, std::size_t to, std::size_t max) {
    lx.text.clear();
    std::size_t n = std::min(to - from, max);
    for (std::size_t i = 0; i < n; ++i) lx.text.push_back(static_cast<char>(lx.cells[from + i].c));
}

// Records the boundary after a recognised token: the current cell becomes the token start and
// the cells before it are released.
void set_boundary(Lexer& lx) {
    lx.head = lx.cur;
    lx.start_line = lx.cells[lx.cur].line;
    lx.start_column = lx.cells[lx.cur].column;
    if (lx.head >= COMPACT_MIN && lx.head * 2 >= lx.cells.size()) {
        lx.cells.erase(lx.cells.begin(), lx.cells.begin() + static_cast<std::ptrdiff_t>(lx.head));
        lx.head = lx.cur = 0;
    }
}

// ---- alternatives ---------------------------------------------------------------------------

// Characters of the token so far (token start to current cell).
std::size_t token_length(const Lexer& lx) {
    return lx.cur - lx.head;
}
// One more character fits in a token that is to be kept (the first one beyond the limit is read,
// so that a too-long token is seen as such without reading it all).
bool room(const Lexer& lx) {
    return token_length(lx) <= TOKEN_TEXT_MAX;
}

// "%" ... "%" on one line, read as written (no comment removal). Both marks become spaces in the
// buffer; without a closing mark the opening one stays a space, the characters read are given
// back to be read again as ordinary text, and the retry reads the mark as whitespace.
bool try_description(Lexer& lx) {
    back_to_start(lx);
    if (current(lx) != '%') return false;
    lx.cells[lx.cur].c = ' ';
    std::size_t raw_from = lx.cells.size(); // cells before it were read as ordinary text
    lx.raw = true;
    for (;;) {
        int32_t c = lex_next_char(lx);
        if (c == '\n' || c == LEX_EOF || token_length(lx) > LEX_LOOKAHEAD_MAX) {
            lx.raw = false;
            give_back(lx, std::max(raw_from, lx.head + 1));
            return false;
        }
        if (c == '%') {
            lx.raw = false;
            lx.cells[lx.cur].c = ' ';
            lex_next_char(lx);
            return true;
        }
    }
}

bool try_identifier(Lexer& lx) {
    back_to_start(lx);
    if (!is_lower(current(lx))) return false;
    while (room(lx) && is_ident_char(lex_next_char(lx))) {
    }
    return true;
}

// "'" name "'", newlines allowed; unterminated at end of file (or beyond the look-ahead) fails.
bool try_quoted(Lexer& lx) {
    back_to_start(lx);
    if (current(lx) != '\'') return false;
    for (;;) {
        int32_t c = lex_next_char(lx);
        if (c == LEX_EOF || token_length(lx) > LEX_LOOKAHEAD_MAX) return false;
        if (c == '\'') break;
    }
    if (token_length(lx) - 1 > QUOTED_TEXT_MAX) {
        lx.fault = LEX_FAULT_TOO_LONG;
    } else {
        copy_text(lx, lx.head + 1, lx.cur, QUOTED_TEXT_MAX);
    }
    lex_next_char(lx);
    return true;
}

bool try_number(Lexer& lx) {
    back_to_start(lx);
    int32_t c = current(lx);
    if (c == '-') c = lex_next_char(lx);
    if (!is_digit(c)) return false;
    while (is_digit(c) && room(lx)) c = lex_next_char(lx);
    if (c == '.' && room(lx)) {
        if (!is_digit(lex_next_char(lx))) return false;
        while (room(lx) && is_digit(lex_next_char(lx))) {
        }
    }
    return true;
}

void take_unrecognised(Lexer& lx) {
    back_to_start(lx);
    int32_t c = current(lx);
    while (!is_space(c) && c != LEX_EOF && room(lx)) c = lex_next_char(lx);
}

// Text shown for a refused token: its beginning, marked as cut for display only.
void faulted_text(Lexer& lx) {
    constexpr std::size_t shown = 40;
    std::size_t n = std::min(token_length(lx), shown);
    copy_text(lx, lx.head, lx.head + n, n);
    if (token_length(lx) > shown) lx.text += "...";
}

} // namespace

const char* token_kind_name(TokenKind kind) {
    if (kind < 0 || kind >= TOK_KIND_COUNT) return "invalid";
    return KIND_NAMES[kind];
}

// ---- lexer ----------------------------------------------------------------------------------

namespace {

void start(Lexer& lx) {
    lx.cells.clear();
    lx.head = lx.cur = 0;
    lx.line = lx.column = 1;
    lx.start_line = lx.start_column = 1;
    lx.token_line = 1;
    lx.token_column = 1;
    lx.fault = LEX_FAULT_NONE;
    lx.fault_line = 0;
    lx.raw = false;
    lx.open_comment_line = 0;
    lx.text.clear();
    lx.open = true;
    append_cell(lx);
}

} // namespace

void lex_open(Lexer& lx, std::FILE* file) {
    lex_close(lx);
    lx.src = ByteSource{};
    lx.src.file = file;
    start(lx);
}

void lex_open_buffer(Lexer& lx, std::string_view text) {
    lex_close(lx);
    lx.src = ByteSource{};
    lx.src.data.assign(text.data(), text.size());
    start(lx);
}

bool lex_open_path(Lexer& lx, const char* path) {
    std::FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) return false;
    lex_open(lx, f);
    return true;
}

int32_t lex_next_char(Lexer& lx) {
    if (lx.cells.empty() || current(lx) == LEX_EOF) return LEX_EOF;
    if (lx.cur + 1 == lx.cells.size()) append_cell(lx);
    ++lx.cur;
    return current(lx);
}

namespace {

TokenKind recognise(Lexer& lx) {
    lx.token_line = lx.cells[lx.head].line;
    lx.token_column = std::max(1, lx.cells[lx.head].column - 1);
    bool copied = false; // a quoted name copies its own text
    TokenKind kind;
    if (try_description(lx)) {
        kind = TOK_DESCRIPTION;
    } else if (back_to_start(lx), is_space(current(lx))) {
        lex_next_char(lx);
        kind = TOK_SPACE;
    } else if (try_identifier(lx)) {
        kind = TOK_IDENT;
    } else if (match(lx, "^")) {
        kind = TOK_CARET;
    } else if (try_quoted(lx)) {
        kind = TOK_QUOTED;
        copied = true;
    } else if ((kind = match_table(lx, SYMBOLS, std::size(SYMBOLS))) != TOK_UNRECOGNISED) {
    } else if (try_number(lx)) {
        kind = TOK_NUMBER;
    } else if ((kind = match_table(lx, OPERATORS, std::size(OPERATORS))) != TOK_UNRECOGNISED) {
    } else if (back_to_start(lx), current(lx) == LEX_EOF) {
        kind = TOK_EOF;
    } else if ((kind = match_table(lx, LATE_OPERATORS, std::size(LATE_OPERATORS))) !=
               TOK_UNRECOGNISED) {
    } else {
        take_unrecognised(lx);
        kind = TOK_UNRECOGNISED;
    }
    if (kind == TOK_EOF && lx.open_comment_line) {
        // The file ended inside a comment: what it swallowed must not pass for the end.
        lx.fault = LEX_FAULT_OPEN_COMMENT;
        lx.fault_line = lx.open_comment_line;
        lx.open_comment_line = 0; // reported once; end of file follows
        lx.text = "/*";
        return TOK_UNRECOGNISED;
    }
    if (kind != TOK_QUOTED && kind != TOK_EOF && token_length(lx) > TOKEN_TEXT_MAX)
        lx.fault = LEX_FAULT_TOO_LONG;
    if (lx.fault != LEX_FAULT_NONE) {
        lx.fault_line = lx.token_line;
        faulted_text(lx);
        set_boundary(lx);
        return TOK_UNRECOGNISED;
    }
    if (!copied) copy_text(lx, lx.head, lx.cur, TOKEN_TEXT_MAX);
    if (kind == TOK_DESCRIPTION && lx.echo) {
        std::fputs("\nDescription: ", lx.echo);
        std::fwrite(lx.text.data(), 1, lx.text.size(), lx.echo);
        std::fputc('\n', lx.echo);
    }
    set_boundary(lx);
    return kind;
}

} // namespace

TokenKind lex_next_token(Lexer& lx) {
    if (lx.cells.empty()) { // never opened, or closed: behaves as an empty file
        lx.text.clear();
        return TOK_EOF;
    }
    lx.fault = LEX_FAULT_NONE;
    lx.fault_line = 0;
    try {
        return recognise(lx);
    } catch (const std::bad_alloc&) {
        lx.raw = false;
        lx.fault = LEX_FAULT_NO_MEMORY;
        lx.fault_line = lx.line;
        lx.text.clear();
        return TOK_UNRECOGNISED;
    }
}

std::string lex_fault_message(const Token& t) {
    char buf[200];
    switch (t.fault) {
    case LEX_FAULT_TOO_LONG:
        std::snprintf(buf, sizeof buf,
                      "The token on line %d is longer than %zu characters, the most a name, "
                      "number or description may have !!",
                      t.fault_line, TOKEN_TEXT_MAX);
        break;
    case LEX_FAULT_OPEN_COMMENT:
        std::snprintf(buf, sizeof buf,
                      "The comment opened with \"/*\" on line %d is never closed: \"*/\" "
                      "expected !!",
                      t.fault_line);
        break;
    case LEX_FAULT_NO_MEMORY:
        std::snprintf(buf, sizeof buf, "No memory left to read the specification (line %d) !!",
                      t.fault_line);
        break;
    default:
        return std::string();
    }
    return buf;
}

void lex_close(Lexer& lx) {
    if (lx.src.file) std::fclose(lx.src.file);
    lx.src.file = nullptr;
    lx.src.data.clear();
    lx.src.data.shrink_to_fit();
    std::vector<CharCell>().swap(lx.cells);
    lx.head = lx.cur = 0;
    lx.open = false;
}

Lexer::~Lexer() {
    lex_close(*this);
}

// ---- token stream ---------------------------------------------------------------------------

namespace {

// Appends a record after the newest one, reusing a free slot when the dead slots before the
// commit point outnumber the live ones (the live range is then moved to the front).
Token& append_record(TokenStream& ts) {
    if (ts.end == ts.records.size()) {
        std::size_t live = ts.end - ts.first;
        if (ts.first > 0 && ts.first >= live) {
            std::rotate(ts.records.begin(),
                        ts.records.begin() + static_cast<std::ptrdiff_t>(ts.first),
                        ts.records.begin() + static_cast<std::ptrdiff_t>(ts.end));
            ts.cursor -= ts.first;
            ts.end = live;
            ts.first = 0;
        } else {
            ts.records.emplace_back();
        }
    }
    return ts.records[ts.end++];
}

} // namespace

TokenKind tok_open(TokenStream& ts) {
    ts.records.clear();
    ts.first = ts.cursor = ts.end = 0;
    ts.before.clear();
    Token& undef = append_record(ts);
    undef.kind = TOK_UNRECOGNISED;
    undef.text = "Undef";
    undef.line = 1;
    tok_next(ts);
    tok_commit(ts);
    return tok_kind(ts);
}

TokenKind tok_next(TokenStream& ts) {
    if (ts.cursor + 1 < ts.end) {
        ++ts.cursor;
        return tok_kind(ts);
    }
    // End of file is sticky: no new record, so a parser looping there cannot grow the stream.
    if (ts.end > ts.first && ts.records[ts.end - 1].kind == TOK_EOF) return TOK_EOF;
    TokenKind kind;
    do {
        kind = lex_next_token(ts.lex);
    } while (kind == TOK_SPACE);
    Token& t = append_record(ts);
    t.kind = kind;
    t.text = ts.lex.text;
    t.line = ts.lex.token_line;
    t.column = ts.lex.token_column;
    t.fault = ts.lex.fault;
    t.fault_line = ts.lex.fault_line;
    ts.cursor = ts.end - 1;
    return kind;
}

void tok_commit(TokenStream& ts) {
    // Remembered for messages about what follows it ("... expected after \"&\"").
    if (ts.cursor > ts.first) ts.before = ts.records[ts.cursor - 1].text;
    ts.first = ts.cursor;
}

void tok_rewind(TokenStream& ts) {
    ts.cursor = ts.first;
}

void tok_print_pending(const TokenStream& ts, std::FILE* out) {
    if (!out) return;
    for (std::size_t i = ts.first; i < ts.end; ++i) {
        const std::string& s = ts.records[i].text;
        std::fwrite(s.data(), 1, s.size(), out);
    }
}

void tok_close(TokenStream& ts) {
    lex_close(ts.lex);
    std::vector<Token>().swap(ts.records);
    ts.first = ts.cursor = ts.end = 0;
}

} // namespace pelidor
