// diskimage: attach, list and detach squashfs disk images.
//   diskimage attach <image> [-mountpoint <folder>] [-plist] [-quiet] [-readonly] [-noverify]
//                    [-noautoopen] [-nobrowse] [-noautofsck]
//   diskimage info [-plist]
//   diskimage detach <mount point or device> [-quiet] [-force]
// Root mounts with a loop device; anyone else (or root without loop devices) with squashfuse.
// BOOTSTRAP_DISK_IMAGE_MOUNT=fuse makes root use squashfuse too, so that a suite run as root
// takes the path of every other user.
#include "platform/MountTable.h"
#include "platform/ProcessLauncher.h"
#include "tools/diskimage/Attachments.h"
#include "tools/diskimage/Helpers.h"
#include "tools/diskimage/MountPoint.h"
#include "tools/diskimage/Plist.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr const char* kMountKindVariable = "BOOTSTRAP_DISK_IMAGE_MOUNT";

int usage() {
    std::cerr << "usage: diskimage attach <image> [-mountpoint <folder>] [-plist] [-quiet] [options]\n"
                 "       diskimage info [-plist]\n"
                 "       diskimage detach <mount point> [-quiet] [-force]\n";
    return kUsage;
}

int fail(const std::string& verb, const std::string& why) {
    std::cerr << "diskimage: " << verb << " failed - " << why << "\n";
    return kFailed;
}

// The folders one attach made, removed again (each only when empty) unless it succeeds.
class MadeFolders {
public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders() {
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) rmdir(it->c_str());
    }
    void add(const std::string& folder) { folders_.push_back(folder); }
    void keep() { folders_.clear(); }

private:
    std::vector<std::string> folders_;
};

// Makes the folders of path that are missing; false, errno telling why, when one cannot be made.
// Nothing is looked into: what stands at path is checked once its folder is resolved.
bool makeFolders(const std::string& path, MadeFolders& made) {
    for (size_t at = 0; at != std::string::npos;) {
        const size_t slash = path.find('/', at + 1);
        const std::string current = path.substr(0, slash);
        at = slash;
        if (current.empty() || current.back() == '/') continue;
        if (mkdir(current.c_str(), 0755) == 0) {
            made.add(current);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return true;
}

std::optional<platform::MountEntry> mountAt(const std::string& point) {
    for (const auto& entry : platform::currentMounts())
        if (entry.mountPoint == point) return entry;
    return std::nullopt;
}

// Why an attach cannot use point, where something not its to detach is mounted: another user's
// user-space mount is one that no one else, root included, may even look into.
std::string whatIsMountedAt(const std::string& point) {
    for (const auto& entry : platform::currentMounts()) {
        if (entry.mountPoint == point && entry.fileSystemType.compare(0, 4, "fuse") == 0 && entry.userId &&
            *entry.userId != geteuid())
            return "an inaccessible mount is at " + point + " (another user's user-space mount)";
    }
    return "something is mounted at " + point;
}

// Every mount at point, in mount order: the last is the one on top.
std::vector<platform::MountEntry> mountsAt(const std::string& point) {
    std::vector<platform::MountEntry> entries;
    for (auto& entry : platform::currentMounts())
        if (entry.mountPoint == point) entries.push_back(std::move(entry));
    return entries;
}

// The name this attach gives its user-space file system (the mount's source), so that it tells
// its own mount from another attach's of the same user.
std::string ownFileSystemName() { return "squashfuse-" + std::to_string(getpid()); }

// Whether the mount entry is the one this attach made of image: its loop device reading the
// image, or its squashfuse mount.
bool isOurMount(const platform::MountEntry& entry, const std::string& image) {
    if (auto backing = diskimage::loopImageOf(entry)) return *backing == image;
    return entry.fileSystemType != "squashfs" && entry.source == ownFileSystemName();
}

// How long an attach whose mount another attach covered meanwhile waits for that attach to
// undo its own, polling this often.
constexpr std::chrono::seconds kCoveredWait{5};
constexpr std::chrono::milliseconds kCoveredPoll{20};

// The mounts at point once ours is alone there, or once kCoveredWait has passed with another
// still over ours (an attach that keeps other records undoes its own when it sees ours under it).
std::vector<platform::MountEntry> mountsOnceOursIsAlone(const std::string& point, const std::string& image) {
    const auto deadline = std::chrono::steady_clock::now() + kCoveredWait;
    for (;;) {
        auto entries = mountsAt(point);
        const bool oursBelow = entries.size() > 1 && !isOurMount(entries.back(), image) &&
                               std::any_of(entries.begin(), entries.end(),
                                           [&](const platform::MountEntry& e) { return isOurMount(e, image); });
        if (!oursBelow || std::chrono::steady_clock::now() >= deadline) return entries;
        std::this_thread::sleep_for(kCoveredPoll);
    }
}

// Unmounts what is mounted at the attachment's point, lazily when asked; why gets the reason when
// it stays. Root unmounts a user-space mount itself, and its squashfuse process ends as the file
// system goes; anyone else asks fusermount.
bool unmount(const diskimage::Attachment& attachment, bool lazily, std::string& why) {
    bool detached = false;
    if (attachment.userSpace && geteuid() != 0) {
        for (const char* helper : {"fusermount3", "fusermount"}) {
            if (auto program = diskimage::findProgram(helper)) {
                std::vector<std::string> options = {"-u"};
                if (lazily) options.push_back("-z");
                options.push_back(attachment.mountPoint);
                detached = diskimage::runHelper(*program, options, why);
                break;
            }
        }
    }
    // A loop device set up by mount(8) frees itself when its file system goes.
    if (!detached) {
        detached = umount2(attachment.mountPoint.c_str(), lazily ? MNT_DETACH : 0) == 0;
        if (!detached && why.empty()) why = std::strerror(errno);
    }
    return detached;
}

// Unmounts the attachment and forgets its record; why gets the reason when it stays.
bool detachAttachment(const diskimage::Attachment& attachment, bool force, diskimage::Records& records,
                      std::string& why) {
    // Nothing can work in a mount whose server died or hangs, and a lazy detach needs no word
    // from the server; whoever is still inside only gets errors.
    force = force || !attachment.answering();
    std::string reason;
    bool detached = unmount(attachment, force, reason);
    // A user-space mount no record names has not been asked whether it answers: a look into it
    // is a request to its server, and one that reads it and never answers holds whoever looked
    // in the kernel, beyond any kill, for as long as it lives. A plain unmount sends none and is
    // refused only while something is inside; only then is the mount asked, and one that hangs
    // goes lazily.
    if (!detached && !force && attachment.userSpace && !attachment.asked &&
        diskimage::askMountPoints({attachment.mountPoint}).front() != diskimage::MountAnswer::Answers) {
        reason.clear();
        detached = unmount(attachment, true, reason);
    }
    if (!detached) {
        why = reason;
        return false;
    }
    records.erase(attachment.mountPoint);
    return true;
}

// This user's private mount roots beside the mount point (a run attached at one when another
// user held the usual name) are swept like the mount point itself: a stale mount at one goes,
// the topmost first, and the folder goes once nothing is mounted at it and it is empty. What
// is not stale, or cannot go, stays with its folder.
void sweepPrivateMountRoots(const std::vector<std::string>& roots, std::vector<diskimage::Attachment>& attachments,
                            diskimage::Records& records) {
    for (const std::string& root : roots) {
        for (auto it = attachments.rbegin(); it != attachments.rend(); ++it) {
            if (it->mountPoint != root) continue;
            std::string ignored;
            if (!diskimage::isStale(*it) || !detachAttachment(*it, false, records, ignored)) break;
        }
        if (!mountAt(root)) diskimage::removeIfEmptyFolderOfThisUser(root);
    }
}

int attach(const std::vector<std::string>& arguments) {
    static const std::set<std::string> ignored = {"-readonly", "-noverify", "-noautoopen", "-nobrowse", "-noautofsck"};
    std::string image, mountPoint;
    bool plist = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-mountpoint" && i + 1 < arguments.size()) {
            mountPoint = arguments[++i];
        } else if (argument == "-plist") {
            plist = true;
        } else if (argument == "-quiet" || ignored.count(argument)) {
        } else if (!argument.empty() && argument[0] != '-' && image.empty()) {
            image = argument;
        } else {
            return usage();
        }
    }
    if (image.empty()) return usage();
    bool userSpace = geteuid() != 0;
    if (const char* kind = std::getenv(kMountKindVariable); kind && *kind) {
        if (std::strcmp(kind, "fuse") != 0)
            return fail("attach", std::string(kMountKindVariable) + " is \"" + diskimage::oneLine(kind) +
                                      "\"; only \"fuse\" is known");
        userSpace = true;
    }
    auto resolvedImage = diskimage::realPath(image);
    struct stat st {};
    if (!resolvedImage || stat(resolvedImage->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("attach", "no image at " + image);
    // The file itself, not its path: another file put at the same path is not attached.
    const diskimage::ImageIdentity identity{st.st_dev, st.st_ino};
    // Held from the look at what is mounted through the mount to the record, so that two
    // attaches never both find the mount point free.
    std::string why;
    const auto held = diskimage::RecordsFolder::open(diskimage::RecordsFolder::Purpose::Change, why);
    if (!held) return fail("attach", why);
    diskimage::Records& records = held->records();
    diskimage::forgetGoneMounts(records);
    auto attachments = diskimage::listAttachments(records);
    for (const auto& attachment : attachments)
        if (attachment.imagePresent && attachment.identity == identity)
            return fail("attach", "image already attached at " + attachment.mountPoint);

    MadeFolders made;
    if (mountPoint.empty()) {
        char pattern[] = "/tmp/diskimage-XXXXXX";
        if (!mkdtemp(pattern)) return fail("attach", std::strerror(errno));
        mountPoint = pattern;
        made.add(mountPoint);
    } else if (!makeFolders(mountPoint, made)) {
        return fail("attach", "cannot make mount point " + mountPoint + ": " + std::strerror(errno));
    }
    // Where the caller asked, and nowhere else: the folder resolved, the point's own name kept,
    // so that a link at the point is refused below rather than followed to whatever it names.
    const auto resolvedPoint = diskimage::resolveMountPoint(mountPoint);
    if (!resolvedPoint) return fail("attach", "cannot resolve mount point " + mountPoint);
    if (auto refusal = diskimage::unsafeFoldersAbove(*resolvedPoint)) return fail("attach", *refusal);
    sweepPrivateMountRoots(diskimage::privateMountRootsBeside(*resolvedPoint), attachments, records);
    if (mountAt(*resolvedPoint)) {
        // Ours, and its image deleted or another file at its path now, or a user-space mount of
        // this user no record explains or whose server died: left by an attach never detached
        // (a busy detach, a killed caller). It goes first; what it served is never taken for
        // this image.
        const diskimage::Attachment* stale = nullptr;
        for (auto& attachment : attachments) {
            if (attachment.mountPoint != *resolvedPoint) continue;
            if (diskimage::isStale(attachment)) stale = &attachment;
        }
        if (!stale) return fail("attach", whatIsMountedAt(*resolvedPoint));
        if (!detachAttachment(*stale, false, records, why)) {
            const std::string earlier =
                stale->imagePath.empty() ? std::string("the earlier mount") : "the earlier image " + stale->imagePath;
            return fail("attach", earlier + " at " + *resolvedPoint + " could not be detached: " + why);
        }
        if (mountAt(*resolvedPoint)) return fail("attach", whatIsMountedAt(*resolvedPoint));
    }
    // Checked last, once nothing is mounted there, so that a link put in place of the folder
    // meanwhile is still refused.
    if (auto refusal = diskimage::unsafeMountPoint(*resolvedPoint)) return fail("attach", *refusal);

    bool mounted = false;
    if (!userSpace) {
        if (auto mount = diskimage::findProgram("mount"))
            mounted = diskimage::runHelper(
                *mount, {"-t", "squashfs", "-o", "loop,ro,nodev,nosuid", *resolvedImage, *resolvedPoint}, why);
    }
    if (!mounted) {
        if (auto squashfuse = diskimage::findProgram("squashfuse")) {
            std::string fuseWhy;
            mounted = diskimage::runHelper(
                *squashfuse,
                {"-o", "ro,fsname=" + ownFileSystemName() + ",subtype=squashfuse", *resolvedImage, *resolvedPoint},
                fuseWhy);
            why += (why.empty() || fuseWhy.empty() ? "" : "; ") + fuseWhy;
        }
    }
    const auto entries = mountsOnceOursIsAlone(*resolvedPoint, *resolvedImage);
    if (!mounted || entries.empty())
        return fail("attach", "the image could not be mounted" + (why.empty() ? std::string() : " (" + why + ")"));
    const platform::MountEntry& entry = entries.back();
    diskimage::Attachment attached;
    attached.imagePath = *resolvedImage;
    attached.mountPoint = *resolvedPoint;
    attached.deviceEntry = entry.source;
    attached.fileSystemType = entry.fileSystemType;
    attached.imagePresent = true;
    attached.identity = identity;
    attached.recorded = true;
    attached.userSpace = entry.fileSystemType != "squashfs";
    // One mount, ours: an attach that keeps other records (another records folder of this user,
    // or another user) may have mounted there meanwhile, and records are kept by mount point.
    // Ours goes again when it is on top (lazily, as nothing works in it yet and a passing look
    // must not keep it); the other stays for whoever made it.
    if (entries.size() != 1 || !isOurMount(entry, *resolvedImage)) {
        const std::string meanwhile = "another mount came at " + *resolvedPoint + " meanwhile; ";
        std::string detachWhy;
        if (!isOurMount(entry, *resolvedImage)) return fail("attach", meanwhile + "the image stays mounted under it");
        if (!detachAttachment(attached, true, records, detachWhy))
            return fail("attach", meanwhile + "the image stays mounted there: " + detachWhy);
        return fail("attach", meanwhile + "the image was detached again");
    }
    // Without its record a user-space mount would be known to no one, so an attach that cannot
    // write one undoes itself, lazily too.
    records[*resolvedPoint] = diskimage::Record{*resolvedImage, identity};
    std::string recordWhy;
    if (!held->save(recordWhy)) {
        std::string detachWhy;
        if (!detachAttachment(attached, true, records, detachWhy))
            return fail("attach", recordWhy + "; the image stays mounted at " + *resolvedPoint + ": " + detachWhy);
        return fail("attach", recordWhy + "; the image was detached again");
    }
    made.keep();
    if (plist) diskimage::writeAttachPlist(std::cout, attached);
    return 0;
}

int info(const std::vector<std::string>& arguments) {
    bool plist = false;
    for (const auto& argument : arguments) {
        if (argument != "-plist") return usage();
        plist = true;
    }
    // A listing writes nothing: without a records folder, or with one refused, only the
    // kernel's word is left.
    std::string ignored;
    const auto held = diskimage::RecordsFolder::open(diskimage::RecordsFolder::Purpose::Read, ignored);
    std::vector<diskimage::Attachment> attachments;
    // A user-space mount no record names serves no image anyone could ask for.
    for (auto& attachment : diskimage::listAttachments(held ? held->records() : diskimage::Records{}))
        if (!attachment.imagePath.empty()) attachments.push_back(std::move(attachment));
    if (plist) {
        diskimage::writeInfoPlist(std::cout, attachments);
        return 0;
    }
    for (const auto& attachment : attachments)
        std::cout << "image-path  : " << attachment.imagePath << "\n"
                  << attachment.deviceEntry << "\t" << attachment.mountPoint << "\n";
    return 0;
}

int detach(const std::vector<std::string>& arguments) {
    std::string target;
    bool force = false;
    for (const auto& argument : arguments) {
        if (argument == "-quiet") {
        } else if (argument == "-force") {
            force = true;
        } else if (!argument.empty() && argument[0] != '-' && target.empty()) {
            target = argument;
        } else {
            return usage();
        }
    }
    if (target.empty()) return usage();
    // Through its folder only: a look into a mount whose server hangs would wait with it.
    const std::string resolved = diskimage::resolveMountPoint(target).value_or(target);
    // Without its records (refused, or none for this user) a mount is still detached by the
    // kernel's word; only its record cannot be forgotten.
    std::string why;
    const auto held = diskimage::RecordsFolder::open(diskimage::RecordsFolder::Purpose::Change, why);
    diskimage::Records none;
    diskimage::Records& records = held ? held->records() : none;
    if (held) diskimage::forgetGoneMounts(records);
    std::optional<diskimage::Attachment> found;
    const auto attachments = diskimage::listAttachments(records);
    for (const auto& attachment : attachments) {
        // A user-space mount no record names is detached only for its own user.
        if (attachment.userSpace && !attachment.recorded && attachment.userId != geteuid()) continue;
        if (attachment.mountPoint == resolved || attachment.deviceEntry == resolved) found = attachment;
    }
    if (!found) return fail("detach", "no disk image attached at " + target);

    why.clear();
    if (!detachAttachment(*found, force, records, why)) return fail("detach", why);
    if (held) held->save(why);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    const std::vector<std::string> arguments(argv + 2, argv + argc);
    if (verb == "attach") return attach(arguments);
    if (verb == "info") return info(arguments);
    if (verb == "detach") return detach(arguments);
    return usage();
}
