// Which images are attached where: the mount table plus the tool's own records.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/MountTable.h"
#include "tools/diskimage/MountProbe.h"
#include "tools/diskimage/RecordsFolder.h"

namespace diskimage {

struct Attachment {
    // With " (deleted)" when the attached file is no longer at that path, " (not connected)" when
    // the mount's squashfuse process is gone, " (not answering)" when it hangs; empty for a
    // user-space mount no record names.
    std::string imagePath;
    std::string mountPoint;
    std::string deviceEntry;     // the loop device, or the user-space file system's name
    std::string fileSystemType;  // "squashfs" or a fuse type
    bool imagePresent = false;   // imagePath names the attached file itself; identity is its
    ImageIdentity identity;
    bool recorded = false;        // attached by this tool, by its records
    bool userSpace = false;       // served by a squashfuse process, not a loop device
    std::optional<uid_t> userId;  // a user-space mount's user
    // Whether its squashfuse answers, asked of recorded user-space mounts only (a look into
    // someone else's mount would keep it busy); one of this user's that no record names is asked
    // only when a plain detach of it fails.
    MountAnswer answer = MountAnswer::Answers;
    bool asked = false;
    bool answering() const { return answer == MountAnswer::Answers; }
};

// The image file of a loop mount: one of type squashfs made on the loop device its source
// names. A user-space mount never is one, whatever its source or subtype say: its user chose them.
std::optional<std::string> loopImageOf(const platform::MountEntry& entry);

// The squashfs mounts of this machine: every loop mount, and every user-space one, its image
// known only from a record; whether a recorded user-space mount answers is asked of all of them
// at once, for at most kMountAnswerWait.
std::vector<Attachment> listAttachments(const Records& records);

// Drops the records of mounts that are gone; true when one was.
bool forgetGoneMounts(Records& records);

// Whether the attachment is one left by an attach of this user's never detached (a busy detach,
// a killed caller, records lost meanwhile), or whose squashfuse died or hangs, which an attach at
// its mount point detaches first.
bool isStale(const Attachment& attachment);

}  // namespace diskimage
