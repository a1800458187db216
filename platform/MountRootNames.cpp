// Mount point names and this user's private mount roots beside them.
#include "platform/MountRootNames.h"

#include <unistd.h>

#include "platform/FileSystem.h"

namespace platform {
namespace {

// mkdtemp fills its pattern's "XXXXXX" with six letters and digits.
constexpr size_t kUniqueLength = 6;

}  // namespace

// "/" and "///" both end as "/" because one character is always kept; an empty path stays empty.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// With no slash, npos + 1 wraps to 0, so a bare name is returned whole.
std::string lastNameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string joinedPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string privateMountRootPrefix(const std::string& base) { return base + "-" + std::to_string(geteuid()) + "-"; }

std::string privateMountRootBase(const std::string& name) {
    const std::string middle = "-" + std::to_string(geteuid()) + "-";
    // For uid 1000 the middle "-1000-" is 6 characters, so the suffix is 12.
    const size_t suffix = middle.size() + kUniqueLength;
    // A name of 12 characters or fewer leaves no base before such a suffix and stands for itself.
    if (name.size() <= suffix) return name;
    const std::string base = name.substr(0, name.size() - suffix);
    // "mnt-1000-Ab3xQz" gives base "mnt" when isTemporaryName accepts the name under the prefix
    // "mnt-1000-".
    return isTemporaryName(name, base + middle) ? base : name;
}

}  // namespace platform
