// Removing a folder with what is in it, never through a link and never into a mount.
#pragma once

#include <string>

namespace ZEZUUtils::folders {

// Removes parent's entry name, a folder of this process's user that is no mount, with everything
// in it, entry by entry through descriptors: a link goes as a link, and a mount inside stays with
// the folders above it. keepUntilLast names an entry of the folder removed only once all else is
// gone, so that a removal cut short leaves it. True when the folder is gone.
bool removeFolderAt(int parent, const std::string& name, const char* keepUntilLast = nullptr);

}  // namespace ZEZUUtils::folders
