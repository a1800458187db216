// The mark of a folder a root run made for itself, which tells it from a copy or a renamed one.
#pragma once

#include <string>

namespace ZEZUUtils::folders {

// The mark's file name inside the folder.
inline constexpr const char* kRunFolderMark = ".run-folder-mark";

// Writes the mark into the open folder just made under name; false (errno set) when it cannot.
bool markRunFolder(int folder, const std::string& name);

// Whether parent's entry name is a folder of this process's user, not a mount, holding the mark
// written for it: a copy (another inode) or a rename (another name) does not carry it.
bool carriesRunFolderMark(int parent, const std::string& name);

}  // namespace ZEZUUtils::folders
