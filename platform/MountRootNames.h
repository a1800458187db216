// The names of mount points and of this user's private mount roots beside them: one rule for
// the program, which makes such a root when another user holds the usual one, and for the
// disk-image tool, which sweeps what a killed run left in them.
#pragma once

#include <string>

namespace platform {

// The path without trailing slashes; "/" stays.
std::string withoutTrailingSlashes(std::string path);

// The folder of a path without trailing slashes: "." for a bare name, "/" for a name under "/".
std::string folderOf(const std::string& path);

// The last name of a path without trailing slashes.
std::string lastNameOf(const std::string& path);

// folder and name joined by one slash.
std::string joinedPath(const std::string& folder, const std::string& name);

// "<base>-<uid>-" with this user's uid: the start of the name of each of this user's private
// mount roots beside a mount point named base, which mkdtemp ends with six letters or digits.
std::string privateMountRootPrefix(const std::string& base);

// The base a name of a mount point stands for: the name without a "-<uid>-XXXXXX" suffix of
// this user's, else the name itself.
std::string privateMountRootBase(const std::string& name);

}  // namespace platform
