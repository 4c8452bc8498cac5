// Buffered line access to a trace file or standard input, decompressing gzip on the fly when
// the first bytes are its magic number. Memory stays at one buffer whatever the length of the
// input (it grows only to hold the longest line).
#pragma once

#include "trace/reader.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

typedef struct z_stream_s z_stream;

namespace pelidor::trace {

class ByteStream {
public:
    ByteStream() = default;
    ~ByteStream();
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // Opens path ("-" for standard input). Refuses directories and devices. On success the
    // first bytes are buffered (see head()).
    bool open(const std::string& path, std::string& error);

    // The first bytes of the (decompressed) content, at most what one read gave.
    std::string_view head() const;
    bool compressed() const { return zs_ != nullptr; }

    // The next line without its line end ("\n" or "\r\n"); the view stays valid until the next
    // call. False at the end of the input or on a failure (failed() then tells).
    bool next_line(std::string_view& line);
    // The content read and not yet taken, and taking its first n bytes: a reader that finds
    // the end of a line in it takes that line (line end included) without next_line. The view
    // stays valid until the next call that reads.
    std::string_view buffered() const { return {buffer_.data() + pos_, end_ - pos_}; }
    void skip(std::size_t n) { pos_ += n; }
    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // Bytes read from the file so far, and its size (-1 when it is not a regular file).
    long long consumed() const { return consumed_; }
    long long size() const { return size_; }

private:
    // Appends more content after end_; false at the end of the input or on a failure.
    bool fill();
    long raw_read(char* to, std::size_t capacity);
    // Reads the next raw bytes into raw_ from its start; false on a failure.
    bool refill_raw();

    int fd_ = -1;
    bool owns_fd_ = false;
    bool eof_ = false;
    std::vector<char> buffer_; // content in [pos_, end_)
    std::size_t pos_ = 0, end_ = 0;
    z_stream* zs_ = nullptr;
    std::vector<char> raw_; // compressed input in [raw_pos_, raw_end_)
    std::size_t raw_pos_ = 0, raw_end_ = 0;
    bool raw_eof_ = false;
    std::string failure_;
    long long consumed_ = 0, size_ = -1;
};

} // namespace pelidor::trace
