// File-system services beyond plain POSIX: the user's disk quota, reserved blocks, a rename that never replaces,
// unnamed files named later, the names mkdtemp makes, the roots of mounts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/FileDescriptor.h"

namespace platform {

enum class QuotaState {
    None,    // no quota binds the user there (quotas off or unsupported, the path unreadable)
    Limits,  // the limits below hold
    Failed,  // the file system could not answer (osErrno tells why)
};

// Which question to the file system failed: whether quotas are on, or the user's own record.
enum class QuotaQuery { Enabled, Limits };

// The effective user's block quota, in bytes. A limit of 0 means that limit is not set.
struct UserQuota {
    QuotaState state = QuotaState::None;
    std::uint64_t softLimitBytes = 0;
    std::uint64_t hardLimitBytes = 0;
    std::uint64_t usedBytes = 0;
    QuotaQuery failedQuery = QuotaQuery::Enabled;  // Failed only
    int osErrno = 0;                               // Failed only
};

// The effective user's quota on the file system that holds path, an existing file or folder.
UserQuota userQuota(const std::string& path);

// Grows the open file to size bytes with real blocks, not written, so that a full disk shows
// now rather than in the middle of a write; where the file system cannot reserve blocks, the
// file grows without them. 0, else an errno value.
int growFileReserving(int fd, std::uint64_t size);

// Renames source to destination, never replacing an existing destination (EEXIST then), on
// every file system. 0, else an errno value.
int renameWithoutReplacing(const std::string& source, const std::string& destination);

// A new regular file without a name in folder (O_TMPFILE), open for writing, with mode (less the
// umask): nothing of it is left if the process dies before nameUnnamedFile names it. Invalid
// when none could be made, errno telling why; EOPNOTSUPP or EISDIR where the file system or the
// kernel has no unnamed files.
FileDescriptor createUnnamedFile(const std::string& folder, mode_t mode);

// Gives the unnamed file open as fd the name path, in the folder it was made in, never replacing
// an existing path (EEXIST then). 0, else an errno value.
int nameUnnamedFile(int fd, const std::string& path);

// Whether name is prefix followed by the six letters or digits mkdtemp puts in place of "XXXXXX":
// a folder some run made for itself under that prefix.
bool isTemporaryName(const std::string& name, const std::string& prefix);

// Whether the open folder is the root of a mount, a bind mount of a folder of the same file
// system included (st_dev does not tell that one). A kernel too old to say (before Linux 5.8)
// is answered by the device of the folder above, which misses only such bind mounts; a folder
// that cannot be examined counts as one.
bool isMountRoot(int folder);

}  // namespace platform
