// Copies of the project's files where every user reaches them.
#include "tests/support/ReachableCopies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/ProjectFolders.h"
#include "tests/support/TemporaryEnvironment.h"

namespace fs = std::filesystem;

namespace test_support {
namespace {

fs::path absolutePath(const std::string& path) { return fs::absolute(path).lexically_normal(); }

// Folders may be entered and listed by all, files read by all and run by all where their owner
// may run them; links are left as they are.
void openToEveryone(const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    fs::perms added = fs::perms::none;
    if (fs::is_directory(status)) {
        added = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec;
    } else if (fs::is_regular_file(status)) {
        added = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
        if ((status.permissions() & fs::perms::owner_exec) != fs::perms::none)
            added |= fs::perms::group_exec | fs::perms::others_exec;
    } else {
        return;
    }
    fs::permissions(path, added, fs::perm_options::add);
}

// The first folder from path up to the top that a user other than root may not pass through;
// "" when there is none.
std::string closedFolderOnTheWay(const fs::path& path) {
    for (fs::path at = path;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return at.string();
        if (at == at.root_path()) return "";
    }
}

}  // namespace

ReachableCopies::ReachableCopies(const std::vector<std::string>& paths) {
    folder_ = makeTemporaryFolder("reachable-copies");
    try {
        for (const std::string& path : paths) {
            const fs::path copy = of(path);
            fs::create_directories(copy.parent_path());
            fs::copy(
                absolutePath(path), copy,
                fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
        }
        openToEveryone(folder_);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder_)) openToEveryone(entry.path());
    } catch (...) {
        removeTree(folder_);
        throw;
    }
    if (const std::string closed = closedFolderOnTheWay(folder_); !closed.empty())
        ADD_FAILURE() << closed << " is not open to other users, so they cannot reach the copies in " << folder_
                      << " (set TMPDIR to a folder they may enter)";
}

ReachableCopies::~ReachableCopies() { removeTree(folder_); }

std::string ReachableCopies::of(const std::string& path) const { return folder_ + absolutePath(path).string(); }

void ReachableCopies::standInForTheProject() {
    variables_.set("PROJECT_SOURCE_DIR", of(projectSourceDir()));
    variables_.set("PROJECT_BINARY_DIR", of(projectBinaryDir()));
}

}  // namespace test_support
