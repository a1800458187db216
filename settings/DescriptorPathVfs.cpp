// The default SQLite VFS with full paths taken as given.
#include "settings/DescriptorPathVfs.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace settings {
namespace {

sqlite3_vfs vfs;
bool registered = false;

int fullPathname(sqlite3_vfs*, const char* path, int size, char* out) {
    const size_t length = std::strlen(path);
    if (path[0] != '/' || length >= static_cast<size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, path, length + 1);
    return SQLITE_OK;
}

}  // namespace

const char* descriptorPathVfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        if (base == nullptr) return;
        vfs = *base;
        vfs.zName = "zezu-descriptor-path";
        vfs.pNext = nullptr;
        vfs.xFullPathname = fullPathname;
        registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    });
    return registered ? vfs.zName : nullptr;
}

}  // namespace settings
