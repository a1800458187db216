// Parsing the kernel's mount table: escapes, optional fields, malformed lines, a user-space mount's user.
#include "platform/MountTable.h"
#include "platform/linux/MountInfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(MountTable, ParsesMountInfoLines) {
    const std::string text =
        "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "46 28 7:0 / /tmp/with\\040space\\134x ro,nosuid,nodev master:3 shared:9 - squashfs /dev/loop0 ro\n"
        "47 28 0:50 / /mnt/fuse rw,nosuid,nodev - fuse.squashfuse squashfuse ro,user_id=0\n"
        "garbage line\n"
        "48 28 0:51 / /no/separator rw shared:1 ext4 /dev/sdb\n";
    auto entries = platform::parseMountInfo(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[0].fileSystemType, "ext4");
    EXPECT_EQ(entries[1].mountPoint, "/tmp/with space\\x");
    EXPECT_EQ(entries[1].fileSystemType, "squashfs");
    EXPECT_EQ(entries[1].source, "/dev/loop0");
    EXPECT_EQ(entries[2].fileSystemType, "fuse.squashfuse");
    EXPECT_EQ(entries[2].source, "squashfuse");
    EXPECT_EQ(entries[2].userId, 0u);
    EXPECT_FALSE(entries[0].userId);
    EXPECT_EQ(entries[0].deviceNumber, "0:21");
    EXPECT_EQ(entries[1].deviceNumber, "7:0");
    EXPECT_EQ(entries[2].deviceNumber, "0:50");
}

// A user-space mount's user decides whose it is: only a whole user_id= option counts.
TEST(MountTable, UserIdComesFromTheSuperOptions) {
    const struct {
        const char* superOptions;
        std::optional<uid_t> userId;
    } cases[] = {
        {" ro,user_id=1000,group_id=1000", 1000},
        {" group_id=5,user_id=0", 0},
        {" rw,default_permissions", std::nullopt},
        {"", std::nullopt},
        {" ro,user_id=", std::nullopt},
        {" ro,user_id=12x", std::nullopt},
        {" ro,user_id=-1", std::nullopt},
        {" ro,user_id=99999999999999999999", std::nullopt},
        {" ro,xuser_id=7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.superOptions);
        const auto entries = platform::parseMountInfo(
            std::string("47 28 0:50 / /mnt/fuse rw - fuse.squashfuse squashfuse") + c.superOptions + "\n");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].userId, c.userId);
    }
}

// Of mounts stacked at one point, the table may list the upper one first (two attaches that
// met there at once); the entries there come lowest first, the one the path reaches last, in the
// places the table gave them, whatever else lies between.
TEST(MountTable, MountsStackedAtOnePointComeLowestFirst) {
    const std::string base = "28 1 0:30 / /tmp rw - tmpfs tmpfs rw\n";
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> sources;  // in the order given
    } cases[] = {
        {"upper listed first",
         base + "47 48 7:0 / /tmp/p ro - squashfs /dev/loop0 ro\n48 28 7:1 / /tmp/p ro - squashfs /dev/loop1 ro\n",
         {"tmpfs", "/dev/loop1", "/dev/loop0"}},
        {"listed in order",
         base + "47 28 7:0 / /tmp/p ro - squashfs /dev/loop0 ro\n48 47 7:1 / /tmp/p ro - squashfs /dev/loop1 ro\n",
         {"tmpfs", "/dev/loop0", "/dev/loop1"}},
        {"three, another mount between",
         base + "50 49 7:2 / /tmp/p ro - squashfs /dev/loop2 ro\n" + "60 28 0:61 / /tmp/q rw - tmpfs q rw\n" +
             "48 28 7:1 / /tmp/p ro - squashfs /dev/loop1 ro\n49 48 0:55 / /tmp/p ro - fuse.squashfuse sf ro\n",
         {"tmpfs", "/dev/loop1", "q", "sf", "/dev/loop2"}},
        // Not one chain (two at the point on the same parent, as after a move): left as listed.
        {"no chain",
         base + "47 28 7:0 / /tmp/p ro - squashfs /dev/loop0 ro\n48 28 7:1 / /tmp/p ro - squashfs /dev/loop1 ro\n",
         {"tmpfs", "/dev/loop0", "/dev/loop1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entries = platform::parseMountInfo(c.text);
        std::vector<std::string> sources;
        for (const auto& entry : entries) sources.push_back(entry.source);
        EXPECT_EQ(sources, c.sources);
    }
}

TEST(MountTable, CurrentMountsHasTheRootAndLoopNamesAreChecked) {
    bool root = false;
    for (const auto& entry : platform::currentMounts()) root = root || entry.mountPoint == "/";
    EXPECT_TRUE(root);
    for (const char* device : {"/dev/sda", "/dev/loop", "/dev/loop1/../sda", "loop0"})
        EXPECT_FALSE(platform::loopBackingFile(device)) << device;
}

}  // namespace
