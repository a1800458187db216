// The owning descriptor: close-on-exec on open, one close however ownership moves; writeAll through
// short writes and interruptions.
#include "platform/FileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace {

using platform::FileDescriptor;

// F_GETFD fails on a number that is not open. This checks the state without changing it.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

FileDescriptor openNull() { return FileDescriptor::open("/dev/null", O_RDONLY); }

TEST(FileDescriptorTest, OpenAddsCloseOnExecAndReportsFailure) {
    const FileDescriptor null = openNull();
    ASSERT_TRUE(null.valid());
    // The flag must be set on the open itself, not added afterwards.
    EXPECT_NE(::fcntl(null.get(), F_GETFD) & FD_CLOEXEC, 0) << "a launched process would inherit it";

    // errno is cleared first, so the ENOENT seen below must come from the failed open.
    errno = 0;
    const FileDescriptor missing = FileDescriptor::open("/nonexistent/folder/file", O_RDONLY);
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileDescriptorTest, OwnershipMovesAndTheDescriptorClosesOnce) {
    int fd = -1;
    {
        FileDescriptor first = openNull();
        fd = first.get();
        FileDescriptor second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), fd);
        { const FileDescriptor gone(std::move(second)); }
        EXPECT_FALSE(isOpen(fd)) << "the last owner closes";
        // A moved-from owner going later must not close a descriptor the number was given to.
        FileDescriptor reused = openNull();
        ASSERT_EQ(reused.get(), fd);
        first = FileDescriptor();
        second = FileDescriptor();
        EXPECT_TRUE(isOpen(fd));
        // fd now tracks the reused descriptor, so the check after the block shows that its owner
        // closed it.
        fd = reused.get();
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST(FileDescriptorTest, AssignmentAndResetCloseWhatWasHeld) {
    FileDescriptor held = openNull();
    const int old = held.get();
    FileDescriptor other = openNull();
    const int kept = other.get();
    held = std::move(other);
    EXPECT_FALSE(isOpen(old));
    EXPECT_EQ(held.get(), kept);

    FileDescriptor replacement = openNull();
    // The number is released first, so reset takes one that no other owner holds.
    const int next = replacement.release();
    // A caller's errno is planted before reset; reset must not overwrite it when closing.
    errno = EACCES;
    held.reset(next);
    EXPECT_EQ(errno, EACCES) << "a failure path's errno must survive the clean-up";
    EXPECT_FALSE(isOpen(kept));
    EXPECT_EQ(held.get(), next);
    held.reset();
    EXPECT_FALSE(held.valid());
    EXPECT_FALSE(isOpen(next));
}

TEST(FileDescriptorTest, ReleaseHandsOverAndCloseReports) {
    int fd = -1;
    {
        FileDescriptor owner = openNull();
        fd = owner.release();
        EXPECT_FALSE(owner.valid());
    }
    EXPECT_TRUE(isOpen(fd)) << "released means the caller closes";

    FileDescriptor owner(fd);
    EXPECT_TRUE(owner.close());
    EXPECT_FALSE(owner.valid());
    EXPECT_FALSE(isOpen(fd));
    // close on an empty owner does nothing and reports success.
    EXPECT_TRUE(owner.close()) << "nothing held is nothing to fail";
}

// A reader that drains a pipe while it interrupts the writer with a signal that does not restart
// write(2): writes are cut short or fail with EINTR, and every byte still arrives, in order.
TEST(WriteAllTest, GoesOnAfterShortWritesAndInterruptions) {
    // Without SA_RESTART, the empty handler makes a blocked write(2) return short or fail with
    // EINTR.
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const FileDescriptor readEnd(ends[0]);
    const FileDescriptor writeEnd(ends[1]);

    // 4 MiB, far beyond a pipe's buffer, so the writer blocks and is interrupted repeatedly. The i
    // * 7 + i / 4093 pattern makes a lost or reordered byte change the content.
    std::string bytes(4 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4093);
    bool written = false;
    std::thread writer([&] { written = platform::writeAll(writeEnd.get(), bytes); });
    std::string received;
    char buffer[4096];
    while (received.size() < bytes.size()) {
        ::pthread_kill(writer.native_handle(), SIGUSR1);
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        // A read cut short by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        received.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == bytes) << "bytes lost or out of order";
}

TEST(WriteAllTest, AFailedWriteSaysWhy) {
    const FileDescriptor readOnly = openNull();
    errno = 0;
    // /dev/null is open read-only here, so write fails with EBADF, and writeAll must leave that
    // errno for the caller.
    EXPECT_FALSE(platform::writeAll(readOnly.get(), "bytes"));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(platform::writeAll(readOnly.get(), "")) << "nothing to write is done at once";
}

}  // namespace
