// Mount points: resolved through their folder, checked before anything is mounted at them, and
// the private mount roots of this user found beside them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace diskimage {

// The path with every link, "." and ".." resolved; nothing when it cannot be.
std::optional<std::string> realPath(const std::string& path);

// The mount point as the mount table names it: its folder resolved (links, "." and ".."), its
// own name kept, so that nothing walks into what may be mounted there. Nothing when its folder
// cannot be resolved.
std::optional<std::string> resolveMountPoint(std::string path);

// Why nothing may be mounted at the resolved point because of a folder above it, or nothing: one
// that another user could change meanwhile (writable by its group or others and not sticky, or
// another user's) could have a link put in place of the point, or of a folder on the way,
// between the checks and the mount, and so move the mount elsewhere.
std::optional<std::string> unsafeFoldersAbove(const std::string& resolvedPoint);

// Why nothing may be mounted at the resolved point itself, or nothing: a symbolic link (a mount
// there would land wherever it points), anything but a folder, or a folder of another user.
// Looks at the point, so only once nothing is mounted there.
std::optional<std::string> unsafeMountPoint(const std::string& resolvedPoint);

// The paths beside the resolved point named <base>-<uid>-XXXXXX with this user's uid (the
// pattern of a private mount root made with mkdtemp when another user held the usual name),
// where base is the point's own name, or its name without such a suffix; the point itself is
// not one of them. Found by name only: nothing is looked at, so a mount at one is never touched
// here; whose a folder or a mount is, the caller judges.
std::vector<std::string> privateMountRootsBeside(const std::string& resolvedPoint);

// Removes folder when it is an empty folder of this user; never follows a link.
void removeIfEmptyFolderOfThisUser(const std::string& folder);

}  // namespace diskimage
