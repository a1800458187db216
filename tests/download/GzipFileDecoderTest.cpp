// Decoding a gzip file into its target: the bound, exact sizes, a target that appears, a full disk,
// long names, a kill midway, and nothing left beside the target after any failure; through an
// unnamed new file and through the named one of file systems without unnamed files.
#include "download/GzipFileDecoder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "download/TestSeams.h"
#include "platform/FileDescriptor.h"
#include "platform/FileSystem.h"
#include "tests/support/FileContents.h"
#include "tests/support/GzipBytes.h"
#include "tests/support/TemporaryEnvironment.h"

namespace {

using test_support::gzipMember;
using test_support::namesIn;

// The two ways to the target: an unnamed new file, and the named one where there is none.
constexpr bool kNewFileNamed[] = {false, true};

const char* newFileKind(bool named) { return named ? "through a named new file" : "through an unnamed new file"; }

class GzipFileDecoderTest : public testing::Test {
protected:
    void SetUp() override { folder_ = test_support::makeTemporaryFolder("gzip_file"); }
    void TearDown() override {
        engine::testing::refuseUnnamedFiles(false);
        test_support::removeTree(folder_);
    }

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
    for (const bool named : kNewFileNamed) {
        engine::testing::refuseUnnamedFiles(named);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", " + newFileKind(named));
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
}

TEST_F(GzipFileDecoderTest, NeverReplacesATargetThatAppearedMeanwhile) {
    const std::string target = folder_ + "/target";
    for (const bool named : kNewFileNamed) {
        engine::testing::refuseUnnamedFiles(named);
        for (const bool link : {false, true}) {
            SCOPED_TRACE(std::string(link ? "a link" : "a file") + ", " + newFileKind(named));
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
}

TEST_F(GzipFileDecoderTest, AFullDiskLeavesNothingBehind) {
    const std::string volume = folder_ + "/volume";
    ASSERT_EQ(::mkdir(volume.c_str(), 0700), 0);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
        GTEST_SKIP() << "a 1 MiB tmpfs cannot be mounted here (needs root): " << std::strerror(errno);
    for (const bool named : kNewFileNamed) {
        SCOPED_TRACE(newFileKind(named));
        engine::testing::refuseUnnamedFiles(named);
        const GzipFileResult result =
            decode(gzipMember(test_support::mostlyZeros(4 << 20, 9)), volume + "/target", 4 << 20, true);
        EXPECT_EQ(result.outcome, GzipFileOutcome::kWriteFailed);
        EXPECT_EQ(result.errorNumber, ENOSPC);
        EXPECT_TRUE(namesIn(volume).empty());
    }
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

// Names as long as the partial download's allows (255 bytes with ".zamdownload") decode: the new
// file needs no name of its own.
TEST_F(GzipFileDecoderTest, TargetNamesUpToTheLongestDecode) {
    const std::string body = "a file with a long name\n";
    for (size_t length = 239; length <= 243; ++length) {
        SCOPED_TRACE(length);
        const std::string target = folder_ + "/" + std::string(length, 'n');
        const GzipFileResult result = decode(gzipMember(body), target, 1 << 20, false);
        EXPECT_EQ(result.outcome, GzipFileOutcome::kDecoded) << std::strerror(result.errorNumber);
        EXPECT_EQ(test_support::readFile(target), body);
        EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{std::string(length, 'n'), "source"}));
        ::unlink(target.c_str());
    }
}

int pausedDecodingSignal = -1;

// In the child: tell the parent that a piece is written, then wait to be killed.
void reportAndWait() {
    const char byte = 'x';
    if (::write(pausedDecodingSignal, &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();
}

// A process killed while it decodes leaves nothing through an unnamed new file; the named one it
// leaves is removed as a leftover of its target, as the next download of the target does.
TEST_F(GzipFileDecoderTest, AKillWhileDecodingLeavesNothingForGood) {
    const std::string body = gzipMember(test_support::mostlyZeros(8 << 20, 4));
    const std::string source = folder_ + "/source";
    ASSERT_TRUE(test_support::writeFile(source, body));
    const std::string target = folder_ + "/target";
    for (const bool named : kNewFileNamed) {
        SCOPED_TRACE(newFileKind(named));
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            pausedDecodingSignal = report[1];
            engine::testing::refuseUnnamedFiles(named);
            engine::testing::onGzipPieceWritten(reportAndWait);
            const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            decodeGzipFile(fd, target, 64 << 20, false);
            ::_exit(2);  // never reached: killed while it decodes
        }
        ::close(report[1]);
        char byte = 0;
        const ssize_t got = ::read(report[0], &byte, 1);
        ::close(report[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(got, 1) << "the child never reached its first piece";
        EXPECT_TRUE(WIFSIGNALED(status));

        std::vector<std::string> left = namesIn(folder_);
        if (!named) {
            EXPECT_EQ(left, std::vector<std::string>{"source"});
            continue;
        }
        ASSERT_EQ(left.size(), 2u);
        EXPECT_TRUE(platform::isTemporaryName(left[1], "target.unzipping-")) << left[1];
        removeDecodingLeftovers(target);
        EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"source"});
    }
}

// Only this user's regular files of the exact leftover pattern of that target go.
TEST_F(GzipFileDecoderTest, LeftoversAreOnlyThisUsersFilesOfTheExactName) {
    const std::string target = folder_ + "/z.bin";
    const std::vector<std::string> leftovers = {"z.bin.unzipping-Ab3dE9", "z.bin.unzipping-000000"};
    std::vector<std::string> kept = {"z.bin",
                                     "z.bin.unzipping-ABCDE",
                                     "z.bin.unzipping-ABCDEFG",
                                     "z.bin.unzipping-ABC-EF",
                                     "y.bin.unzipping-ABCDEF",
                                     "xz.bin.unzipping-ABCDEF",
                                     "z.bin.zamdownload"};
    for (const std::string& name : leftovers) ASSERT_TRUE(test_support::writeFile(folder_ + "/" + name, "half"));
    for (const std::string& name : kept) ASSERT_TRUE(test_support::writeFile(folder_ + "/" + name, "kept"));
    const std::string elsewhere = folder_ + "/elsewhere";
    ASSERT_TRUE(test_support::writeFile(elsewhere, "not a leftover"));
    ASSERT_EQ(::symlink(elsewhere.c_str(), (folder_ + "/z.bin.unzipping-LINKED").c_str()), 0);
    ASSERT_EQ(::mkdir((folder_ + "/z.bin.unzipping-FOLDER").c_str(), 0700), 0);
    kept.insert(kept.end(), {"elsewhere", "z.bin.unzipping-LINKED", "z.bin.unzipping-FOLDER"});
    if (::geteuid() == 0) {
        // Another user's file of the pattern is theirs to remove.
        const std::string theirs = folder_ + "/z.bin.unzipping-NOBODY";
        ASSERT_TRUE(test_support::writeFile(theirs, "theirs"));
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        kept.push_back("z.bin.unzipping-NOBODY");
    }
    removeDecodingLeftovers(target);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(namesIn(folder_), kept);
    EXPECT_EQ(test_support::readFile(elsewhere), "not a leftover");
}

}  // namespace
