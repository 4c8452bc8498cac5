// Outside text in the HTML reports: descriptions, names, paths, file contents quoted in
// messages. Every such text goes through html_text (element content and quoted attribute
// values); a file URL in an unquoted attribute goes through url_path. Text without special
// characters comes out unchanged, so reports of ordinary inputs keep their exact bytes.
#pragma once

#include <string>
#include <string_view>

namespace pelidor {

// `text` with <, >, & and " written as character references.
inline std::string html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A path for a file URL standing in an unquoted attribute value: every byte that could end the
// value, start another attribute or change the URL's meaning (space, quotes, <, >, =, `, &, %,
// #, ?, controls, non-ASCII) is percent-encoded, so the value stays one URL naming the same file.
inline std::string url_path(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                           (b >= '0' && b <= '9') ||
                           std::string_view("/\\:._-~!$()*+,;@").find(c) != std::string_view::npos;
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

} // namespace pelidor
