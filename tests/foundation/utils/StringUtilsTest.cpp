// String conversions, GUID texts, replace and gunzip over valid and damaged input.
#include "foundation/utils/StringUtils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <set>
#include <string>

#include "tests/support/GzipBytes.h"

namespace {

using test_support::deflated;

// Tests StringUtils' in-place Replace, atoi-like parsing, number and text conversions, GUID texts
// and GunzipString over whole, multi-member, padded and damaged gzip input. Each test runs a table
// of cases through one call and checks each result on its own. Gzip input comes from the gzip
// helper and the long sampleText, so cuts and damage can land inside the compressed body. Outputs
// start as "old" or "stale", so each check also shows the call overwrites or clears what was
// there.
std::string gzip(const std::string& data) { return test_support::gzipMember(data); }

// The 2000 numbered lines make the stream long enough that its middle byte lies in the deflate
// data, past the 10-byte header and before the 8-byte trailer.
std::string sampleText() {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "<asset id=\"" + std::to_string(i) + "\">payload</asset>\n";
    return text;
}

}  // namespace

// "aba" with a→aa gives "aabaa", so the scan resumes after inserted text and never matches it
// again. "aaaa" with aa→b gives "bb", so matches do not overlap. An empty search string leaves the
// text unchanged.
TEST(StringUtils, ReplaceScansLeftToRightAndSkipsInsertedText) {
    struct Case {
        std::string text, search, replacement, expected;
    } cases[] = {
        {"aba", "a", "aa", "aabaa"}, {"aaaa", "aa", "b", "bb"}, {"abc", "b", "", "ac"}, {"abc", "x", "y", "abc"},
        {"abc", "", "", "abc"},      {"abc", "", "z", "abc"},   {"", "a", "b", ""},     {"%20%20", "%20", " ", "  "},
    };
    for (auto& c : cases) {
        std::string text = c.text;
        StringUtils::Replace(text, c.search, c.replacement);
        EXPECT_EQ(text, c.expected) << "'" << c.text << "' '" << c.search << "' -> '" << c.replacement << "'";
    }
}

// Leading spaces and a sign are accepted and parsing stops at the first non-digit. Values out of
// range clamp to INT_MAX or INT_MIN instead of wrapping.
TEST(StringUtils, UTF8ToIntReadsLikeAtoiWithoutOverflow) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"12abc", 12},
        {"  -7", -7},
        {"+3", 3},
        {"abc", 0},
        {"", 0},
        {"0010", 10},
        {"2147483647", INT_MAX},
        {"99999999999999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (auto& c : cases) EXPECT_EQ(StringUtils::UTF8ToInt(c.text), c.expected) << c.text;
}

TEST(StringUtils, NumbersAndNativeTextConversions) {
    std::string text = "old";
    EXPECT_TRUE(StringUtils::LongToNativeString(-1, text));
    EXPECT_EQ(text, "-1");
    // The most negative values have magnitudes that do not fit their signed types, so naive
    // negation would overflow.
    EXPECT_TRUE(StringUtils::LongToNativeString(INT64_MIN, text));
    EXPECT_EQ(text, "-9223372036854775808");
    EXPECT_TRUE(StringUtils::IntToNativeString(INT_MIN, text));
    EXPECT_EQ(text, "-2147483648");

    // A null input counts as success and yields an empty string.
    EXPECT_TRUE(StringUtils::UTF8ToNative(nullptr, text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(StringUtils::UTF8ToNative("gr\xC3\xBC\xC3\x9F", text));
    EXPECT_EQ(text, "gr\xC3\xBC\xC3\x9F");
    std::string utf8;
    // The embedded NUL must survive, so the length is taken from the std::string and not from a
    // C-string scan.
    EXPECT_TRUE(StringUtils::NativeToUTF8(std::string("a\0b", 3), utf8));
    EXPECT_EQ(utf8, std::string("a\0b", 3));
}

TEST(StringUtils, GUIDStringsAreUpperCaseGroupedAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        std::string guid;
        ASSERT_TRUE(StringUtils::GUIDString(guid));
        ASSERT_EQ(guid.size(), 36u);
        for (size_t p = 0; p < guid.size(); ++p) {
            // 36 characters in 8-4-4-4-12 groups of upper-case hex: hyphens at 8, 13, 18 and 23.
            if (p == 8 || p == 13 || p == 18 || p == 23)
                ASSERT_EQ(guid[p], '-') << guid;
            else
                ASSERT_TRUE((guid[p] >= '0' && guid[p] <= '9') || (guid[p] >= 'A' && guid[p] <= 'F')) << guid;
        }
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 500u);
}

TEST(StringUtils, GunzipInflatesWholeStreams) {
    const std::string text = sampleText();
    // 4 << 20 is 4,194,304 bytes.
    std::string huge(4 << 20, 'z');  // compresses about 1000-fold: many buffer growths
    struct Case {
        const char* name;
        std::string input, expected;
    } cases[] = {
        {"empty input", "", ""},
        {"text", gzip(text), text},
        {"empty member", gzip(""), ""},
        {"highly compressed", gzip(huge), huge},
        {"two members", gzip("first ") + gzip("second"), "first second"},
        {"zero padding after the last member", gzip("first ") + gzip("second") + std::string(300, '\0'),
         "first second"},
    };
    for (auto& c : cases) {
        std::string output = "stale";
        EXPECT_TRUE(StringUtils::GunzipString(c.input, output)) << c.name;
        EXPECT_TRUE(output == c.expected) << c.name << ": " << output.size() << " bytes";
    }
}

TEST(StringUtils, GunzipRefusesTruncatedDamagedAndForeignInput) {
    const std::string text = sampleText();
    const std::string whole = gzip(text);
    std::string badCrc = whole;
    // The gzip trailer is a CRC32 and then the length, each 4 bytes. Offset size-6 falls in the
    // CRC and size-2 falls in the length.
    badCrc[badCrc.size() - 6] ^= 0x55;
    std::string badLength = whole;
    badLength[badLength.size() - 2] ^= 0x01;
    std::string badBody = whole;
    badBody[whole.size() / 2] ^= 0xFF;
    struct Case {
        const char* name;
        std::string input;
    } cases[] = {
        {"header only", whole.substr(0, 10)},
        {"cut in the body", whole.substr(0, whole.size() / 2)},
        {"trailer missing", whole.substr(0, whole.size() - 8)},
        {"one trailer byte missing", whole.substr(0, whole.size() - 1)},
        {"crc damaged", badCrc},
        {"length damaged", badLength},
        {"body damaged", badBody},
        {"zlib wrapper", deflated(text, 15)},
        {"raw deflate", deflated(text, -15)},
        {"plain text", text},
        {"gzip magic alone", "\x1f\x8b"},
        {"trailing garbage", whole + "garbage"},
        {"garbage after zero padding", whole + std::string(8, '\0') + "garbage"},
        {"a member after zero padding", whole + std::string(8, '\0') + whole},
        {"second member cut", whole + whole.substr(0, whole.size() / 2)},
    };
    for (auto& c : cases) {
        std::string output = "stale";
        EXPECT_FALSE(StringUtils::GunzipString(c.input, output)) << c.name;
        // A failure must leave the output empty, not partial and not "stale".
        EXPECT_TRUE(output.empty()) << c.name << ": " << output.size() << " bytes";
    }
}
