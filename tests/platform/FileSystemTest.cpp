// File-system services: a growth that cannot fit leaves the file as it was, the no-replace rename,
// unnamed files named later, quotas.
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryEnvironment.h"

namespace {

using test_support::readFile;

// Each test gets a new temporary folder from SetUp, and TearDown removes it. The fixed names the
// tests use, such as "partial", "source" or "named", therefore never meet files left by another
// test.
class PlatformFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = test_support::makeTemporaryFolder("platform_files"); }
    void TearDown() override { test_support::removeTree(folder_); }
    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const {
        // The ofstream is a temporary, so it flushes and closes at the end of this full
        // expression. The bytes are on disk before the caller's next line opens or reads the file.
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    std::string folder_;
};

// The first growth takes "kept" from 4 bytes to 4096 and must succeed. The second asks for 2^62
// bytes and must fail with the size still 4096. A growth that only extended the file sparsely
// would report that size without failing, so both checks together show the space is really
// reserved.
TEST_F(PlatformFileSystemTest, AGrowthThatCannotFitFailsAndLeavesTheFileAsItWas) {
    write("partial", "kept");
    const int fd = ::open(path("partial").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::growFileReserving(fd, 4096), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_size, 4096);
    // Far beyond any disk: an extended, sparse file here would pass for a reserved one.
    const std::uint64_t huge = std::uint64_t{1} << 62;
    const int error = platform::growFileReserving(fd, huge);
    // Three errnos are accepted because the limit met first (free space, largest file size, or
    // quota) depends on the file system under the folder.
    EXPECT_TRUE(error == ENOSPC || error == EFBIG || error == EDQUOT) << error;
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_size, 4096);
    ::close(fd);
    // Only the first four bytes are compared, since the other 4092 are whatever the successful
    // growth filled in.
    EXPECT_EQ(readFile(path("partial")).substr(0, 4), "kept");
}

// Table-driven test: each case states which of the two names exist beforehand and the errno
// expected. The files' contents then show whether the move happened.
TEST_F(PlatformFileSystemTest, RenameWithoutReplacing) {
    struct Case {
        const char* name;
        bool destinationExists;
        bool sourceExists;
        int error;
    };
    // The last case has both a missing source and an existing destination, and expects ENOENT. A
    // missing source must therefore be reported ahead of the destination that would block it.
    const Case cases[] = {
        {"fresh destination", false, true, 0},
        {"existing destination", true, true, EEXIST},
        {"missing source", false, false, ENOENT},
        {"missing source, existing destination", true, false, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path("source").c_str());
        ::unlink(path("destination").c_str());
        // Both names were unlinked first, so each case starts from only the files it asks for; an
        // unlink of an absent name just fails.
        if (c.sourceExists) write("source", "new");
        if (c.destinationExists) write("destination", "users file");
        EXPECT_EQ(platform::renameWithoutReplacing(path("source"), path("destination")), c.error);
        const bool moved = c.error == 0;
        // Example, "existing destination": the error is EEXIST, so moved is false and the
        // destination must still read "users file". Where no destination was ever written, the
        // case expects readFile to give "".
        EXPECT_EQ(readFile(path("destination")), moved ? "new" : (c.destinationExists ? "users file" : ""));
        // The source must still be there exactly when it existed and was not moved. In the ENOENT
        // cases it never existed, so it must stay absent.
        EXPECT_EQ(::access(path("source").c_str(), F_OK) == 0, c.sourceExists && !moved);
    }
}

// What the child of the next test found; 0 when all held.
enum UnnamedFileStep { kUnnamedOk = 0, kNotCreated = 10, kSeenBeforeNamed, kNamedOverAnother, kNotNamed };

// Made, written, refused an existing name, then named: by the process's own user, never root's
// capabilities (an ordinary user names it through its descriptor's link, root through the
// descriptor itself).
int makeAndNameUnnamedFile(const std::string& folder) {
    // Mode 0600 leaves the file to its owner only; the parent later reads it back as root or as
    // the same user.
    const platform::FileDescriptor fd = platform::createUnnamedFile(folder, 0600);
    // The exit code 77 tells the parent that the file system offers no unnamed files, and the
    // parent turns it into a skip. The other step codes start at 10, apart from 0, 77 and the 1
    // the child uses for a failed user switch.
    if (!fd.valid()) return errno == EOPNOTSUPP || errno == EISDIR ? 77 : kNotCreated;
    // Before naming, the folder must list one name only, the "existing" file the test wrote, so
    // the unnamed file is not visible in the folder yet.
    if (!platform::writeAll(fd.get(), "written") || test_support::namesIn(folder).size() != 1) return kSeenBeforeNamed;
    // Naming over "existing" must be refused with EEXIST; the parent then checks that the user's
    // file kept its bytes.
    if (platform::nameUnnamedFile(fd.get(), folder + "/existing") != EEXIST) return kNamedOverAnother;
    if (platform::nameUnnamedFile(fd.get(), folder + "/named") != 0) return kNotNamed;
    return kUnnamedOk;
}

TEST_F(PlatformFileSystemTest, AnUnnamedFileIsNamedOnceWrittenAndNeverOverAnother) {
    write("existing", "users file");
    // The root pass runs only when the test itself is root. The ordinary-user pass then switches
    // the child to nobody; without root, the child simply runs as the current user.
    for (const bool asRoot : {true, false}) {
        if (asRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(asRoot ? "root" : "an ordinary user");
        ::unlink(path("named").c_str());
        // 65534 serves as both the uid and the gid of the switched child.
        constexpr uid_t kNobody = 65534;
        const bool switchUser = !asRoot && ::geteuid() == 0;
        if (switchUser) {
            // The folder is handed to nobody so the switched child may create and link files in
            // it. The folder stays with that owner for the rest of the test.
            ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNobody), 0);
        }
        // The work runs in a forked child, so the switch to nobody stays in that child and the
        // test process keeps its own user.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The gid is set before the uid, because once setuid has left root, setgid to another
            // group is no longer allowed. Exit code 1 reports a failed switch.
            if (switchUser && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(1);
            ::_exit(makeAndNameUnnamedFile(folder_));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The skip ends the whole test, including a root pass that may already have run.
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no unnamed files on this file system";
        EXPECT_EQ(WEXITSTATUS(status), kUnnamedOk);
        EXPECT_EQ(readFile(path("named")), "written");
        EXPECT_EQ(readFile(path("existing")), "users file");
        // Exactly two names may remain: the unnamed file left nothing behind beyond its one name.
        EXPECT_EQ(test_support::namesIn(folder_), (std::vector<std::string>{"existing", "named"}));
    }
}

TEST_F(PlatformFileSystemTest, QuotaOfAMissingPathIsNoneAndOfAFolderAnAnswer) {
    // For a path that does not exist, the answer is state None with both limits at zero, not a
    // failure.
    const platform::UserQuota quota = platform::userQuota(path("missing"));
    EXPECT_EQ(quota.state, platform::QuotaState::None);
    EXPECT_EQ(quota.softLimitBytes, 0u);
    EXPECT_EQ(quota.hardLimitBytes, 0u);
    // Quotas off, unsupported or set: each is an answer, not a failure.
    EXPECT_NE(platform::userQuota(folder_).state, platform::QuotaState::Failed);
}

// isTemporaryName must accept the prefix followed by exactly six ASCII letters or digits. The
// rejected names are: no suffix, 5 or 7 characters, a dot, a slash, a dash, a missing dash, a
// lower-case prefix, a leading extra letter, and "abcdé", whose é is two bytes in UTF-8 and so
// makes six bytes that are not all letters or digits.
TEST(PlatformTemporaryNames, ThePrefixAndSixLettersOrDigitsOnly) {
    const std::string folder = test_support::makeTemporaryFolder("platform_names");
    std::string made = folder + "/made-XXXXXX";
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    // The leaf name is cut from the full path by skipping the folder and its slash. It checks a
    // suffix mkdtemp really produced, not one typed by hand.
    EXPECT_TRUE(platform::isTemporaryName(made.substr(folder.size() + 1), "made-"));
    // The folder is removed at this point, since the remaining checks only look at strings.
    test_support::removeTree(folder);
    EXPECT_TRUE(platform::isTemporaryName("MSP_ZOR-aZ09xy", "MSP_ZOR-"));
    for (const char* other : {"MSP_ZOR-", "MSP_ZOR-abcde", "MSP_ZOR-abcdefg", "MSP_ZOR-abc.ef", "MSP_ZOR-abc/ef",
                              "MSP_ZOR-ab-def", "MSP_ZOR", "msp_zor-abcdef", "XMSP_ZOR-abcdef", "MSP_ZOR-abcdé"})
        EXPECT_FALSE(platform::isTemporaryName(other, "MSP_ZOR-")) << other;
}

}  // namespace
