// SHA-256 of a file, for the provenance of a run's verdicts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelidor::cli {

class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t size);
    // Lower-case hexadecimal digest; the object is spent afterwards.
    std::string hex();

private:
    void block(const unsigned char* p);
    uint32_t h_[8];
    unsigned char buffer_[64];
    std::size_t used_ = 0;
    uint64_t length_ = 0; // bytes
};

// The digest of the file's content; "" (errno set) when it cannot be read.
std::string sha256_file(const std::string& path);

} // namespace pelidor::cli
