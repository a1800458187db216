// Compressed test data: deflate streams in the gzip, zlib or raw format, and bodies that compress well.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace test_support {

// Deflates with the given window bits: 15 + 16 for a gzip member, 15 for the zlib wrapper, -15 raw.
inline std::string deflated(std::string_view data, int windowBits, int level = Z_BEST_COMPRESSION) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// One gzip member holding data.
inline std::string gzipMember(std::string_view data) { return deflated(data, 15 + 16); }

// Mostly zeros, with a few seeded random runs so that a misplaced piece shows: a body that
// compresses some thousand-fold, as a hostile one would.
inline std::string mostlyZeros(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (size_t at = 4096; at + 512 < size; at += 1024 * 1024 + random() % 65536)
        for (size_t i = 0; i < 512; ++i) bytes[at + i] = static_cast<char>(random());
    return bytes;
}

}  // namespace test_support
