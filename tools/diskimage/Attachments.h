// Which images are attached where: the mount table plus the tool's own records.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/diskimage/RecordsFolder.h"

namespace diskimage {

struct Attachment {
    // With " (deleted)" when the attached file is no longer at that path, " (not connected)" when
    // the mount's squashfuse process is gone; empty for a user-space mount no record names.
    std::string imagePath;
    std::string mountPoint;
    std::string deviceEntry;     // the loop device, or the user-space file system's name
    std::string fileSystemType;  // "squashfs" or a fuse type
    bool imagePresent = false;   // imagePath names the attached file itself; identity is its
    ImageIdentity identity;
    bool recorded = false;        // attached by this tool, by its records
    bool userSpace = false;       // served by a squashfuse process, not a loop device
    std::optional<uid_t> userId;  // a user-space mount's user
    // False when the mount point answers ENOTCONN (its squashfuse died); asked of recorded mounts.
    bool answering = true;
};

// The squashfs mounts of this machine: every loop mount, and every user-space one, its image
// known only from a record (whether it answers, too).
std::vector<Attachment> listAttachments(const Records& records);

// Drops the records of mounts that are gone; true when one was.
bool forgetGoneMounts(Records& records);

// False only when the mount point answers ENOTCONN: the user-space server behind it is gone.
bool answers(const std::string& mountPoint);

// Whether the attachment is one left by an attach of this user's never detached (a busy detach,
// a killed caller, records lost meanwhile), which an attach at its mount point detaches first.
bool isStale(const Attachment& attachment);

}  // namespace diskimage
