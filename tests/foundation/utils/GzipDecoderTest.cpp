// The streaming gzip decoder: any division of the input decodes alike, wholeness is judged at the end.
#include "foundation/utils/GzipDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/GzipBytes.h"

namespace {

using test_support::gzipMember;

// How the input is cut into pieces for feed().
struct Division {
    const char* name;
    std::function<size_t(size_t fed)> nextPiece;
};

std::vector<Division> divisions() {
    auto random = std::make_shared<std::mt19937>(28);
    return {
        {"whole", [](size_t) { return SIZE_MAX; }},
        {"one byte each", [](size_t) { return size_t{1}; }},
        {"4096 bytes each", [](size_t) { return size_t{4096}; }},
        {"random sizes", [random](size_t) { return size_t{1} + (*random)() % 70000; }},
    };
}

struct Decoded {
    std::string bytes;
    GzipDecoder::Status status = GzipDecoder::Status::kGoing;
    bool complete = false;
    bool completeBeforeTheEnd = false;  // complete() said yes while input was still to come
    size_t largestPiece = 0;
};

Decoded decode(const std::string& input, const Division& division) {
    Decoded result;
    GzipDecoder decoder;
    const GzipDecoder::Sink sink = [&result](const char* bytes, size_t length) {
        result.bytes.append(bytes, length);
        result.largestPiece = std::max(result.largestPiece, length);
        return true;
    };
    size_t fed = 0;
    while (fed < input.size() && result.status == GzipDecoder::Status::kGoing) {
        const size_t piece = std::min(division.nextPiece(fed), input.size() - fed);
        result.status = decoder.feed(input.data() + fed, piece, sink);
        fed += piece;
        // Padding may follow a complete member: only a cut inside one must never look whole.
        if (fed < input.size() && decoder.complete() && input[fed] != '\0' && input[fed] != '\x1f')
            result.completeBeforeTheEnd = true;
    }
    result.complete = decoder.complete();
    return result;
}

struct Whole {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(GzipDecoder, DecodesEveryDivisionOfTheInputAlike) {
    const std::string zeros = test_support::mostlyZeros(8 << 20, 5);
    std::mt19937 random(6);
    std::string noise(300000, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    const Whole cases[] = {
        {"mostly zeros", gzipMember(zeros), zeros},
        {"incompressible", gzipMember(noise), noise},
        {"two members", gzipMember("first ") + gzipMember(zeros), "first " + zeros},
        {"an empty member among others", gzipMember("a") + gzipMember("") + gzipMember("b"), "ab"},
        {"zero padding after the last member", gzipMember(noise) + std::string(70000, '\0'), noise},
        {"one empty member", gzipMember(""), ""},
    };
    for (const Division& division : divisions()) {
        for (const Whole& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + division.name);
            // Byte by byte only where it takes no long.
            if (division.nextPiece(0) == 1 && c.input.size() > 200000) continue;
            const Decoded got = decode(c.input, division);
            EXPECT_EQ(got.status, GzipDecoder::Status::kGoing);
            EXPECT_TRUE(got.complete);
            EXPECT_FALSE(got.completeBeforeTheEnd);
            EXPECT_TRUE(got.bytes == c.expected) << got.bytes.size() << " of " << c.expected.size() << " bytes";
            EXPECT_LE(got.largestPiece, GzipDecoder::kOutputPieceBytes);
        }
    }
}

TEST(GzipDecoder, NeverTakesACutDamagedOrForeignInputForAWholeOne) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " of the sample\n";
    const std::string whole = gzipMember(text);
    auto flipped = [&whole](size_t at) {
        std::string damaged = whole;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x55);
        return damaged;
    };
    const std::string cases[][2] = {
        {"nothing", ""},
        {"gzip magic alone", "\x1f\x8b"},
        {"header only", whole.substr(0, 10)},
        {"cut in the body", whole.substr(0, whole.size() / 2)},
        {"trailer missing", whole.substr(0, whole.size() - 8)},
        {"one trailer byte missing", whole.substr(0, whole.size() - 1)},
        {"second member cut", whole + whole.substr(0, whole.size() / 3)},
        {"second member's magic alone", whole + "\x1f"},
        {"crc damaged", flipped(whole.size() - 6)},
        {"length damaged", flipped(whole.size() - 2)},
        {"body damaged", flipped(whole.size() / 2)},
        {"zlib wrapper", test_support::deflated(text, 15)},
        {"raw deflate", test_support::deflated(text, -15)},
        {"plain text", text},
        {"leading zero padding", std::string(4, '\0') + whole},
        {"trailing garbage", whole + "garbage"},
        {"garbage after zero padding", whole + std::string(5, '\0') + "x"},
        {"a member after zero padding", whole + std::string(5, '\0') + whole},
    };
    for (const Division& division : divisions()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c[0] + std::string(", ") + division.name);
            const Decoded got = decode(c[1], division);
            EXPECT_FALSE(got.complete);
            EXPECT_NE(got.status, GzipDecoder::Status::kStopped);
        }
    }
}

TEST(GzipDecoder, ARefusedPieceStopsTheDecodingForGood) {
    const std::string zeros(1 << 20, '\0');
    const std::string input = gzipMember(zeros) + gzipMember("more");
    GzipDecoder decoder;
    int pieces = 0;
    const GzipDecoder::Sink refuseTheSecond = [&pieces](const char*, size_t) { return ++pieces < 2; };
    EXPECT_EQ(decoder.feed(input.data(), input.size() / 2, refuseTheSecond), GzipDecoder::Status::kStopped);
    EXPECT_EQ(pieces, 2);
    EXPECT_EQ(decoder.feed(input.data() + input.size() / 2, input.size() - input.size() / 2, refuseTheSecond),
              GzipDecoder::Status::kStopped);
    EXPECT_EQ(pieces, 2) << "nothing is decoded after a refusal";
    EXPECT_FALSE(decoder.complete());
}

}  // namespace
