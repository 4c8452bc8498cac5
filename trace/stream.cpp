/*
 * Turns a file descriptor into lines of text. raw_read takes bytes from the descriptor, and fill
 * adds content behind end_ in buffer_, straight from raw_read or through zlib when open saw the
 * gzip magic. next_line hands out views into buffer_ and calls fill only when no line end is left
 * there, so a view dies with the next fill. open must succeed first, since it sizes both buffers.
 * A read or decoding failure leaves its text in failure_ and stops later fills, while a normal end
 * only sets eof_.
 */
#include "trace/stream.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace pelidor::trace {
namespace {

constexpr std::size_t CHUNK = 1 << 16;
// A longer line is not a trace line (a binary file, a device): refuse instead of growing.
constexpr std::size_t MAX_LINE = std::size_t(256) << 20;

// raw_read looks at this only after a read ended with EINTR; while it is null, such a read is
// simply repeated.
const volatile std::sig_atomic_t* interrupt_flag = nullptr;

} // namespace

// Keeps the pointer, not the value, so the flag must outlive the reads of all streams.
void set_interrupt_flag(const volatile std::sig_atomic_t* flag) {
    interrupt_flag = flag;
}

ByteStream::~ByteStream() {
    if (zs_) {
        inflateEnd(zs_);
        delete zs_;
    }
    if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

bool ByteStream::open(const std::string& path, std::string& error) {
    if (path == "-") {
        fd_ = 0;
    } else {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error = path + ": cannot open the trace: " + std::strerror(errno);
            return false;
        }
        // Set before the checks below, so the destructor also closes a directory or device that is
        // refused.
        owns_fd_ = true;
        // With a standard stream closed, the trace would take its descriptor and anything
        // that reopens that stream would read or write the trace: keep it above them.
        if (fd_ <= 2) {
            int moved = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
            if (moved >= 0) {
                ::close(fd_);
                fd_ = moved;
            }
        }
        struct stat st {};
        if (::fstat(fd_, &st) == 0) {
            if (S_ISREG(st.st_mode)) size_ = static_cast<long long>(st.st_size);
            if (S_ISDIR(st.st_mode)) {
                error = path + ": is a directory, not a trace file";
                return false;
            }
            if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
                error = path + ": is a device, not a trace file (\"-\" reads standard input)";
                return false;
            }
        }
    }
    buffer_.resize(CHUNK);
    raw_.resize(CHUNK);
    // Sniff the gzip magic on the raw bytes before anything is decoded.
    if (!refill_raw()) {
        error = path + ": cannot read the trace: " + failure_;
        return false;
    }
    if (raw_end_ >= 2 && static_cast<unsigned char>(raw_[0]) == 0x1f &&
        static_cast<unsigned char>(raw_[1]) == 0x8b) {
        // The braces zero the allocator fields, which zlib reads in inflateInit2 to choose its own
        // allocator.
        zs_ = new z_stream{};
        // 15 is the largest window, and 16 more makes zlib expect a gzip header and trailer.
        if (inflateInit2(zs_, 15 + 16) != Z_OK) {
            error = path + ": cannot start the gzip decoder";
            return false;
        }
    } else {
        std::memcpy(buffer_.data(), raw_.data(), raw_end_);
        end_ = raw_end_;
        raw_end_ = 0;
    }
    // Decoding the first piece here lets head() show content and refuses damaged data at open. An
    // end without a failure is empty content, which opens.
    if (zs_ && !fill() && failed()) {
        error = path + ": " + failure_;
        return false;
    }
    return true;
}

std::string_view ByteStream::head() const {
    return std::string_view(buffer_.data() + pos_, end_ - pos_);
}

// Call only when raw_pos_ has reached raw_end_, because the read overwrites raw_ from its start.
bool ByteStream::refill_raw() {
    const long n = raw_read(raw_.data(), raw_.size());
    if (n < 0) return false;
    raw_pos_ = 0;
    raw_end_ = static_cast<std::size_t>(n);
    if (n == 0) raw_eof_ = true;
    return true;
}

long ByteStream::raw_read(char* to, std::size_t capacity) {
    for (;;) {
        ssize_t n = ::read(fd_, to, capacity);
        if (n >= 0) {
            // Counted before decompression, so it compares with size_ for gzip too.
            consumed_ += n;
            return static_cast<long>(n);
        }
        if (errno == EINTR) {
            if (interrupt_flag == nullptr || *interrupt_flag == 0) continue;
            failure_ = "interrupted";
            return -1;
        }
        failure_ = errno == EISDIR ? "is a directory, not a trace file" : std::strerror(errno);
        return -1;
    }
}

bool ByteStream::fill() {
    if (eof_ || failed()) return false;
    if (pos_ > 0) { // keep the unfinished line at the front
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    // Still full after the move, so one line fills the whole buffer. Doubling from 64 KiB reaches
    // 256 MiB after twelve steps, and the next request is refused.
    if (end_ == buffer_.size()) {
        if (buffer_.size() >= MAX_LINE) {
            failure_ = "a line is longer than 256 MiB: this is not a trace file";
            return false;
        }
        buffer_.resize(buffer_.size() * 2);
    }
    char* to = buffer_.data() + end_;
    const std::size_t room = buffer_.size() - end_;
    if (!zs_) {
        long n = raw_read(to, room);
        if (n < 0) return false;
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(n);
        return true;
    }
    // Inflate until some output appears; a new gzip member may follow the end of one.
    for (;;) {
        if (raw_pos_ == raw_end_ && !raw_eof_ && !refill_raw()) return false;
        zs_->next_in = reinterpret_cast<Bytef*>(raw_.data() + raw_pos_);
        zs_->avail_in = static_cast<uInt>(raw_end_ - raw_pos_);
        zs_->next_out = reinterpret_cast<Bytef*>(to);
        zs_->avail_out = static_cast<uInt>(room);
        // Runs even without input at the raw end, as zlib may still hold output that found no room
        // before. Z_BUF_ERROR only means no progress, so it counts as a cut stream only when input
        // and output are both exhausted.
        int rc = inflate(zs_, Z_NO_FLUSH);
        raw_pos_ = raw_end_ - zs_->avail_in;
        const std::size_t made = room - zs_->avail_out;
        end_ += made;
        if (rc == Z_STREAM_END) {
            // Another member may follow: look for more input before deciding.
            if (raw_pos_ == raw_end_ && !raw_eof_ && !refill_raw()) return false;
            if (raw_pos_ == raw_end_)
                eof_ = true;
            else
                inflateReset(zs_);
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            failure_ = std::string("the gzip data is damaged") +
                       (zs_->msg ? std::string(" (") + zs_->msg + ")" : std::string());
            return false;
        } else if (raw_eof_ && raw_pos_ == raw_end_ && made == 0) {
            failure_ = "the gzip data ends early";
            return false;
        }
        // Output goes before the end: the last piece returns true with eof_ already set, and the
        // next call returns false.
        if (made > 0) return true;
        if (eof_) return false;
    }
}

bool ByteStream::next_line(std::string_view& line) {
    std::size_t scanned = pos_;
    for (;;) {
        const char* start = buffer_.data() + pos_;
        const void* nl = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
        if (nl) {
            const char* e = static_cast<const char*>(nl);
            std::size_t len = static_cast<std::size_t>(e - start);
            pos_ += len + 1;
            if (len > 0 && start[len - 1] == '\r') --len;
            line = std::string_view(start, len);
            return true;
        }
        const std::size_t offset = end_ - pos_; // already scanned, relative to the line start
        if (!fill()) {
            // A failure drops the unfinished line; a normal end hands it out below.
            if (failed() || pos_ == end_) return false;
            // The last line has no line end.
            const char* s = buffer_.data() + pos_;
            std::size_t len = end_ - pos_;
            pos_ = end_;
            if (len > 0 && s[len - 1] == '\r') --len;
            line = std::string_view(s, len);
            return true;
        }
        // fill may have moved the line start to the front, so the position is rebuilt from the
        // offset. With 100 bytes kept, the search resumes at 100 and no byte is searched twice.
        scanned = pos_ + offset;
    }
}

} // namespace pelidor::trace
