// The squashfuse processes and mounts a test made under its folder: found, killed, detached.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

// Why this machine has no user-space mounts (no squashfuse, no /dev/fuse); "" when it has.
std::string missingUserSpaceMounts();

// The live squashfuse processes with an argument under folder (their image or mount point).
std::vector<pid_t> squashfuseProcessesUnder(const std::string& folder);

// True once no squashfuse process under folder is left; false when one still is after wait.
bool waitForNoSquashfuseUnder(const std::string& folder, std::chrono::milliseconds wait = std::chrono::seconds(30));

// Kills the squashfuse process serving mountPoint and waits until the mount point answers
// ENOTCONN to the mount's own user, as after a crash; false when there was none or it never did.
bool killSquashfuseAt(const std::string& mountPoint);

// Stops (SIGSTOP) the squashfuse process serving mountPoint, as a frozen server would be, and
// waits until it is stopped; its pids, none when there was none. Whatever looks into the mount
// then waits until the server goes on.
std::vector<pid_t> stopSquashfuseAt(const std::string& mountPoint);

// Lets stopped servers go on when it goes (SIGCONT), so that a detached mount's server ends and
// nothing the test stopped outlives it.
struct StoppedServers {
    std::vector<pid_t> pids;
    void resume();
    ~StoppedServers() { resume(); }
};

// Mounts at point what another user's squashfuse mount looks like in the mount table (type
// fuse.squashfuse, source squashfuse, user_id= user), with no server behind it: none but that
// user may look into it. A user names its mount's source and subtype as it likes, so other ones
// may be given. Root only; false when it cannot be made.
bool mountAsAnotherUsersUserSpaceMount(const std::string& point, uid_t user, const std::string& source = "squashfuse",
                                       const std::string& type = "fuse.squashfuse");

// Everything a test left under folder goes, whatever it failed at: every mount (lazily, the
// deepest first; by fusermount for a user who may not unmount), then the squashfuse processes,
// stopped ones too.
void detachEverythingUnder(const std::string& folder);

// Detaches everything under folder when it goes.
struct UserSpaceMountCleanup {
    std::string folder;
    ~UserSpaceMountCleanup() { detachEverythingUnder(folder); }
};

}  // namespace test_support
