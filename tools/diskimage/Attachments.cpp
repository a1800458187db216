// Attachments: squashfs mounts from the mount table, images of user-space mounts from records.
#include "tools/diskimage/Attachments.h"

#include "platform/MountTable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

namespace diskimage {
namespace {

// "squashfuse", squashfuse's own name for its file system, or the name this tool gives each of
// its mounts, "squashfuse-<pid>".
bool isSquashfuseName(const std::string& name) {
    constexpr std::string_view kName = "squashfuse";
    if (name.compare(0, kName.size(), kName) != 0) return false;
    if (name.size() == kName.size()) return true;
    return name.size() > kName.size() + 1 && name[kName.size()] == '-' &&
           name.find_first_not_of("0123456789", kName.size() + 1) == std::string::npos;
}

bool isSquashfsMount(const platform::MountEntry& entry) {
    return entry.fileSystemType == "squashfs" || entry.fileSystemType == "fuse.squashfuse" ||
           (entry.fileSystemType.compare(0, 4, "fuse") == 0 && isSquashfuseName(entry.source));
}

// A user-space mount carries its user: another user's is never one this user's records name,
// whatever stands at the point a record gives (its mount may have gone, and the name with it).
bool mayBeThisUsers(const platform::MountEntry& entry) { return !entry.userId || *entry.userId == geteuid(); }

// The identity of the file at path now, or nothing.
std::optional<ImageIdentity> identityAt(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return ImageIdentity{st.st_dev, st.st_ino};
}

// Asks the recorded user-space mounts whether they answer, all at once.
void askRecorded(std::vector<Attachment>& attachments) {
    std::vector<std::string> points;
    std::vector<Attachment*> asking;
    for (Attachment& attachment : attachments) {
        if (!attachment.userSpace || !attachment.recorded) continue;
        points.push_back(attachment.mountPoint);
        asking.push_back(&attachment);
    }
    if (points.empty()) return;
    const std::vector<MountAnswer> answers = askMountPoints(points);
    for (size_t i = 0; i < asking.size(); ++i) {
        asking[i]->answer = answers[i];
        asking[i]->asked = true;
    }
}

}  // namespace

std::optional<std::string> loopImageOf(const platform::MountEntry& entry) {
    if (entry.fileSystemType != "squashfs") return std::nullopt;
    return platform::loopBackingFileOf(entry);
}

bool forgetGoneMounts(Records& records) {
    const auto mounts = platform::currentMounts();
    bool changed = false;
    for (auto it = records.begin(); it != records.end();) {
        bool mounted = false;
        for (const auto& entry : mounts)
            mounted = mounted || (entry.mountPoint == it->first && isSquashfsMount(entry) && mayBeThisUsers(entry));
        if (mounted) {
            ++it;
        } else {
            it = records.erase(it);
            changed = true;
        }
    }
    return changed;
}

std::vector<Attachment> listAttachments(const Records& known) {
    static constexpr std::string_view kDeleted = " (deleted)";
    static constexpr std::string_view kNotConnected = " (not connected)";
    static constexpr std::string_view kNotAnswering = " (not answering)";
    std::vector<Attachment> attachments;
    for (const auto& entry : platform::currentMounts()) {
        if (!isSquashfsMount(entry)) continue;
        Attachment attachment;
        attachment.mountPoint = entry.mountPoint;
        attachment.deviceEntry = entry.source;
        attachment.fileSystemType = entry.fileSystemType;
        const auto record = mayBeThisUsers(entry) ? known.find(entry.mountPoint) : known.end();
        // The kernel follows the loop device's file through renames and says when it was deleted;
        // a user-space mount has only the record, checked against the file at its path.
        if (auto backing = loopImageOf(entry)) {
            attachment.imagePath = *backing;
            const bool deleted = backing->size() >= kDeleted.size() &&
                                 backing->compare(backing->size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
            const std::string path = deleted ? backing->substr(0, backing->size() - kDeleted.size()) : *backing;
            if (auto identity = deleted ? std::nullopt : identityAt(path)) {
                attachment.identity = *identity;
                attachment.imagePresent = true;
            }
            attachment.recorded = record != known.end() && record->second.image == path;
        } else {
            attachment.userSpace = entry.fileSystemType != "squashfs";
            attachment.userId = entry.userId;
            if (record != known.end()) {
                attachment.imagePath = record->second.image;
                attachment.identity = record->second.identity;
                attachment.recorded = true;
            } else if (!attachment.userSpace) {
                continue;
            }
        }
        attachments.push_back(std::move(attachment));
    }
    askRecorded(attachments);
    for (Attachment& attachment : attachments) {
        if (attachment.imagePath.empty() || !attachment.userSpace || !attachment.recorded) continue;
        // A dead or hung server's file may be gone and its inode number given to a new file at
        // the same path: a mount that does not answer serves no image.
        const auto identity = identityAt(attachment.imagePath);
        attachment.imagePresent = attachment.answering() && identity && *identity == attachment.identity;
        if (attachment.answer == MountAnswer::NotConnected) {
            attachment.imagePath += kNotConnected;
        } else if (attachment.answer == MountAnswer::NoAnswer) {
            attachment.imagePath += kNotAnswering;
        } else if (!attachment.imagePresent) {
            attachment.imagePath += kDeleted;
        }
    }
    return attachments;
}

bool isStale(const Attachment& attachment) {
    if (attachment.recorded && !attachment.imagePresent) return true;
    // No record explains it (the tool before kept none, the records folder went at logout, or a
    // record could not be written), or its server died or hangs: a user-space mount of this user.
    return attachment.userSpace && attachment.userId == geteuid() && (!attachment.recorded || !attachment.answering());
}

}  // namespace diskimage
