// Lexer and token stream of the specification file, in three layers: a character source that
// reads the file once, strips comments and tracks line and column; a character buffer with
// unlimited look-ahead inside one token; and a token stream with unlimited look-ahead, a commit
// point and a rewind to it, for the parser's backtracking. Nothing is ever read twice from the
// file: backtracking replays buffered characters and tokens. The lexer has no error path: what
// it cannot recognise becomes TOK_UNRECOGNISED and the parser rejects it.
//
// One Lexer/TokenStream pair serves one parse and is closed when the parse ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace pelidor {

// Token kinds. The codes are fixed: messages, tests and the parser rely on them. 39 is unused.
enum TokenKind : int32_t {
    TOK_IDENT = 0,         // identifier: [a-z_][A-Za-z0-9_!?]*
    TOK_EQ = 1,            // "="
    TOK_GT = 2,            // ">"
    TOK_GE = 3,            // ">="
    TOK_LT = 4,            // "<"
    TOK_LE = 5,            // "<="
    TOK_NUMBER = 6,        // -?[0-9]+(\.[0-9]+)?, sign kept in the text
    TOK_SPACE = 7,         // one space, tab or newline; never reaches the parser
    TOK_DESCRIPTION = 8,   // "%" text "%" on one line; text is " text "
    TOK_EOF = 9,           // end of file; empty text
    TOK_J = 10,            // "J"
    TOK_LPAREN = 11,       // "("
    TOK_RPAREN = 12,       // ")"
    TOK_LBRACE = 13,       // "{"
    TOK_RBRACE = 14,       // "}"
    TOK_LBRACKET = 15,     // "["
    TOK_RBRACKET = 16,     // "]"
    TOK_COMMA = 17,        // ","
    TOK_AND = 18,          // "&"
    TOK_OR = 19,           // "|"
    TOK_IMPLIES = 20,      // "->"
    TOK_NOT = 21,          // "!"
    TOK_LS = 22,           // "Ls"
    TOK_D_AT = 23,         // "D@"
    TOK_S = 24,            // "S"
    TOK_WS = 25,           // "WS"
    TOK_U = 26,            // "U"
    TOK_WU = 27,           // "WU"
    TOK_F = 28,            // "F"
    TOK_P = 29,            // "P"
    TOK_G = 30,            // "G"
    TOK_E = 31,            // "E"
    TOK_B = 32,            // "B"
    TOK_V = 33,            // "V"
    TOK_TOP = 34,          // "Top"
    TOK_TOP0 = 35,         // "Top0"
    TOK_BOT = 36,          // "Bot"
    TOK_BOT1 = 37,         // "Bot1"
    TOK_STAR = 38,         // "*", section separator
    TOK_UNRECOGNISED = 40, // anything else, up to the next space, tab, newline or end of file
    TOK_QUOTED = 41,       // "'" name "'"; text is the name without the quotes
    TOK_A = 42,            // "A"
    TOK_A0 = 43,           // "A0"
    TOK_X = 44,            // "X"
    TOK_N = 45,            // "N"
    TOK_HASH = 46,         // "#"
    TOK_LC = 47,           // "LC"
    TOK_LI = 48,           // "LI"
    TOK_CARET = 49,        // "^"
    TOK_KIND_COUNT = 50
};

// Short readable name of a kind ("ident", "\"Top0\"", ...), for diagnostics and tests.
const char* token_kind_name(TokenKind kind);

// Longest token text kept. A longer token is refused (LEX_FAULT_TOO_LONG), never cut, so two
// long names sharing a prefix cannot be taken for one another.
inline constexpr std::size_t TOKEN_TEXT_MAX = 127;
// Quoted names are kept one character shorter.
inline constexpr std::size_t QUOTED_TEXT_MAX = 126;
// Characters buffered ahead for one token at most: a description or quoted name whose closing
// mark lies further away is read as if it had none. Bounds the lexer's memory per token.
inline constexpr std::size_t LEX_LOOKAHEAD_MAX = 4096;

// Why a token is refused by the lexer itself. Such a token has kind TOK_UNRECOGNISED, so the
// parser stops there; it then reports the fault (lex_fault_message) with the token's line.
enum LexFault : uint8_t {
    LEX_FAULT_NONE = 0,
    LEX_FAULT_TOO_LONG = 1,     // text longer than TOKEN_TEXT_MAX (QUOTED_TEXT_MAX)
    LEX_FAULT_OPEN_COMMENT = 2, // "/*" never closed; the token stands where the file ends
    LEX_FAULT_NO_MEMORY = 3,    // the lexer could not allocate its buffers
};

inline constexpr int32_t LEX_EOF = -1;

// One character read from the file, with the running position reached just after it was read
// (comment bytes skipped before it included).
struct CharCell {
    int32_t c;      // byte value 0..255, or LEX_EOF
    int32_t line;   // running line after reading it
    int32_t column; // running column after reading it
};

// Where the bytes come from: an owned file handle or an in-memory copy. Carriage return +
// line feed reach the lexer as one line feed; a lone carriage return is passed through.
struct ByteSource {
    std::FILE* file = nullptr;  // owned; closed by lex_close
    std::string data;           // in-memory input when file is null
    std::size_t pos = 0;        // next byte of data
    int pushed = -2;            // one byte of look-ahead taken while folding "\r\n"; -2: none
    std::string replay;         // characters given back to be read again (not counted twice)
    std::size_t replay_pos = 0; // next character of replay
    std::size_t bytes_read = 0; // bytes taken from the input so far (each byte counted once)
};

// Lexer state. Cells [head, cells.size()) are the buffered characters: head is the token start,
// cur the current cell, the last cell the furthest character read. Cells before head are dead and
// are dropped in bulk, so storage is reused rather than allocated per character.
struct Lexer {
    ByteSource src;
    std::vector<CharCell> cells;
    std::size_t head = 0; // token start
    std::size_t cur = 0;  // current cell
    int32_t line = 1;     // running position: after the furthest character read
    int32_t column = 1;
    int32_t start_line = 1; // token-boundary position recorded after the last token
    int32_t start_column = 1;
    int32_t token_line = 1;          // line on which the last recognised token begins
    int32_t token_column = 1;        // column of its first character
    LexFault fault = LEX_FAULT_NONE; // why the last token was refused, if it was
    int32_t fault_line = 0;          // line the fault points at ("/*" of an open comment)
    bool raw = false;                // reading a description: "/" and "//" are kept
    int32_t open_comment_line = 0;   // line of a "/*" that reached end of file, 0: none
    std::string text;                // token text buffer: text of the last recognised token
    std::FILE* echo = stdout;        // receives the echo of each description; null: no echo
    bool open = false;

    Lexer() = default;
    Lexer(const Lexer&) = delete;
    Lexer& operator=(const Lexer&) = delete;
    ~Lexer();
};

// Takes the already opened file (ownership passes to the lexer) and reads its first character.
void lex_open(Lexer& lx, std::FILE* file);
// Same over an in-memory copy of `text`.
void lex_open_buffer(Lexer& lx, std::string_view text);
// Opens `path` for reading; false (lexer left closed) when it cannot be opened.
bool lex_open_path(Lexer& lx, const char* path);

// Moves the current cell one character forward and returns that character (LEX_EOF stays put).
int32_t lex_next_char(Lexer& lx);
// Recognises one token at the token start, fills lx.text, records the new token boundary and
// returns its kind. Keeps returning TOK_EOF at end of file.
TokenKind lex_next_token(Lexer& lx);
// Frees the buffered characters and closes the file.
void lex_close(Lexer& lx);

// One token of the stream.
struct Token {
    TokenKind kind = TOK_UNRECOGNISED;
    std::string text;   // at most TOKEN_TEXT_MAX characters
    int32_t line = 1;   // line on which the token begins
    int32_t column = 1; // column of its first character
    LexFault fault = LEX_FAULT_NONE;
    int32_t fault_line = 0;
};

// Plain-text explanation of a refused token ("" for LEX_FAULT_NONE).
std::string lex_fault_message(const Token& t);

// Records [first, end) of `records` are live: `first` is the commit point, `cursor` the current
// token (first <= cursor < end), end - 1 the newest lexed token. Slots outside the live range
// are the free list; they keep their string storage for reuse.
struct TokenStream {
    Lexer lex;
    std::vector<Token> records;
    std::size_t first = 0;  // commit point
    std::size_t cursor = 0; // current token
    std::size_t end = 0;    // one past the newest lexed token
    std::string before;     // text of the token just before the commit point ("" at the start)
};

// Starts the stream over the opened lexer ts.lex (an unopened one reads as empty): moves to the
// first real token and commits there. Returns the cursor's kind.
TokenKind tok_open(TokenStream& ts);
// Moves the cursor to the next token, lexing a new one (whitespace skipped) only when the cursor
// is the newest record. At end of file the cursor stays on the end-of-file token.
TokenKind tok_next(TokenStream& ts);
// Makes the cursor the commit point; every older record is released.
void tok_commit(TokenStream& ts);
// Moves the cursor back to the commit point.
void tok_rewind(TokenStream& ts);
// Writes the text of every record from the commit point to the newest one, with no separator.
void tok_print_pending(const TokenStream& ts, std::FILE* out);
// Closes the lexer and frees every token record.
void tok_close(TokenStream& ts);

// The cursor's token.
inline const Token& tok_current(const TokenStream& ts) {
    return ts.records[ts.cursor];
}
inline TokenKind tok_kind(const TokenStream& ts) {
    return ts.records[ts.cursor].kind;
}
inline const std::string& tok_text(const TokenStream& ts) {
    return ts.records[ts.cursor].text;
}
// Token-boundary position recorded after the newest lexed token (which may lie ahead of the
// cursor): the position fatal parse errors point at.
inline int32_t tok_boundary_line(const TokenStream& ts) {
    return ts.lex.start_line;
}
inline int32_t tok_boundary_column(const TokenStream& ts) {
    return ts.lex.start_column;
}

} // namespace pelidor
