// Decoding a gzip file into its target: the bound, exact sizes, a target that appears, a full disk,
// and nothing left beside the target after any failure.
#include "download/GzipFileDecoder.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "tests/support/FileContents.h"
#include "tests/support/GzipBytes.h"
#include "tests/support/TemporaryEnvironment.h"

namespace {

using test_support::gzipMember;
using test_support::namesIn;

class GzipFileDecoderTest : public testing::Test {
protected:
    void SetUp() override { folder_ = test_support::makeTemporaryFolder("gzip_file"); }
    void TearDown() override { test_support::removeTree(folder_); }

    // Decodes body, stored as the file "source" of the folder, into target.
    GzipFileResult decode(const std::string& body, const std::string& target, uint64_t bound, bool exact) {
        const std::string source = folder_ + "/source";
        EXPECT_TRUE(test_support::writeFile(source, body));
        const platform::FileDescriptor fd = platform::FileDescriptor::open(source.c_str(), O_RDONLY);
        EXPECT_TRUE(fd.valid());
        return decodeGzipFile(fd.get(), target, bound, exact);
    }

    std::string folder_;
};

struct Row {
    const char* name;
    std::string body;
    uint64_t bound;
    bool exact;
    GzipFileOutcome outcome;
    std::string decoded;  // the target's bytes when decoded
};

TEST_F(GzipFileDecoderTest, DecodesWithinTheBoundAndLeavesNothingElse) {
    const std::string zeros = test_support::mostlyZeros(6 << 20, 3);
    const std::string small = "a small file\n";
    const uint64_t size = zeros.size();
    const Row rows[] = {
        {"of exactly the size expected", gzipMember(zeros), size, true, GzipFileOutcome::kDecoded, zeros},
        {"two members of exactly the size expected", gzipMember(small) + gzipMember(zeros), small.size() + size, true,
         GzipFileOutcome::kDecoded, small + zeros},
        // A partial file is reserved at the size the client gave: the body is followed by zeros.
        {"a body in a longer reserved file", gzipMember(zeros) + std::string(size, '\0'), size, true,
         GzipFileOutcome::kDecoded, zeros},
        {"under a bound that need not be met", gzipMember(small), size, false, GzipFileOutcome::kDecoded, small},
        {"right at a bound that need not be met", gzipMember(zeros), size, false, GzipFileOutcome::kDecoded, zeros},
        {"one byte past the size expected", gzipMember(zeros), size - 1, true, GzipFileOutcome::kLargerThanExpected,
         ""},
        {"one byte past a bound that need not be met", gzipMember(zeros), size - 1, false,
         GzipFileOutcome::kLargerThanExpected, ""},
        {"short of the size expected", gzipMember(zeros), size + 1, true, GzipFileOutcome::kShorterThanExpected, ""},
        {"a member short of the size expected", gzipMember(small) + gzipMember(zeros) + gzipMember(small),
         2 * small.size() + size + 1, true, GzipFileOutcome::kShorterThanExpected, ""},
        {"cut", gzipMember(zeros).substr(0, 3000), size, false, GzipFileOutcome::kDamaged, ""},
        {"cut after a whole member", gzipMember(small) + gzipMember(zeros).substr(0, 3000), size, false,
         GzipFileOutcome::kDamaged, ""},
        {"damaged", gzipMember(small) + "garbage", size, false, GzipFileOutcome::kDamaged, ""},
        {"empty", "", size, false, GzipFileOutcome::kDamaged, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string target = folder_ + "/target";
        const GzipFileResult result = decode(row.body, target, row.bound, row.exact);
        EXPECT_EQ(result.outcome, row.outcome);
        if (row.outcome == GzipFileOutcome::kDecoded) {
            EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"source", "target"}));
            EXPECT_TRUE(test_support::readFile(target) == row.decoded);
            EXPECT_EQ(result.decodedBytes, row.decoded.size());
            struct stat info {};
            ASSERT_EQ(::stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0644u);
        } else {
            EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"source"}) << "a failure left a file beside it";
        }
        EXPECT_EQ(test_support::readFile(folder_ + "/source"), row.body) << "the source is never changed";
        ::unlink(target.c_str());
    }
}

TEST_F(GzipFileDecoderTest, NeverReplacesATargetThatAppearedMeanwhile) {
    const std::string target = folder_ + "/target";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        const std::string elsewhere = folder_ + "/elsewhere";
        ASSERT_TRUE(test_support::writeFile(link ? elsewhere : target, "someone else's"));
        if (link) {
            ASSERT_EQ(::symlink(elsewhere.c_str(), target.c_str()), 0);
        }
        const GzipFileResult result = decode(gzipMember("ours"), target, 1 << 20, false);
        EXPECT_EQ(result.outcome, GzipFileOutcome::kTargetExists);
        EXPECT_EQ(result.errorNumber, EEXIST);
        EXPECT_EQ(test_support::readFile(target), "someone else's");
        std::vector<std::string> expected{"source", "target"};
        if (link) expected.insert(expected.begin(), "elsewhere");
        EXPECT_EQ(namesIn(folder_), expected);
        ::unlink(target.c_str());
        ::unlink(elsewhere.c_str());
    }
}

TEST_F(GzipFileDecoderTest, AFullDiskLeavesNothingBehind) {
    const std::string volume = folder_ + "/volume";
    ASSERT_EQ(::mkdir(volume.c_str(), 0700), 0);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
        GTEST_SKIP() << "a 1 MiB tmpfs cannot be mounted here (needs root): " << std::strerror(errno);
    const GzipFileResult result =
        decode(gzipMember(test_support::mostlyZeros(4 << 20, 9)), volume + "/target", 4 << 20, true);
    EXPECT_EQ(result.outcome, GzipFileOutcome::kWriteFailed);
    EXPECT_EQ(result.errorNumber, ENOSPC);
    EXPECT_TRUE(namesIn(volume).empty());
    ::umount2(volume.c_str(), MNT_DETACH);
}

TEST_F(GzipFileDecoderTest, AnUnreadableSourceIsNoFile) {
    const std::string source = folder_ + "/source";
    ASSERT_TRUE(test_support::writeFile(source, gzipMember("data")));
    const platform::FileDescriptor writeOnly = platform::FileDescriptor::open(source.c_str(), O_WRONLY);
    const GzipFileResult result = decodeGzipFile(writeOnly.get(), folder_ + "/target", 1 << 20, false);
    EXPECT_EQ(result.outcome, GzipFileOutcome::kUnreadable);
    EXPECT_EQ(result.errorNumber, EBADF);
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"source"});
}

}  // namespace
