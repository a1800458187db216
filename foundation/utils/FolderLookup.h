// Well-known folders on the Linux layout, shared by FileUtils and the util functions.
#pragma once

#include <string>
#include <vector>

namespace ZEZUUtils::folders {

// The longest folder path a look-up hands out, in bytes.
inline constexpr size_t kMaxFolderPath = 1024;

// The path without its last component ("/a/b/" → "/a", "/a" → "/", "a" → "").
std::string folderPart(const std::string& path);

// <local root><absolutePath>, made with its missing parents when absent. False when it is
// not a folder afterwards; out is set only on success.
bool localFolder(const char* absolutePath, std::string& out);

// <console user's home>/<relative>, its missing components made for that user. The home
// itself must exist. For a root process acting for another user, every component is reached
// and made as platform::ConsoleUserFiles does, and why (when given) says what was refused. out
// is set only on success.
bool consoleUserFolder(const char* relative, std::string& out, std::string* why = nullptr);

// <local root><absolutePath> for a process running as root: a folder no other user can change.
// Missing components are made (the last one 0700, the others 0755) and each component must
// be a folder, not a link, owned by root; none may be written by group or others unless it
// is sticky, and the last one not even then. Neither the folder nor any folder above it may be
// another user's user-space mount, which shows root whatever its server chooses; a mount at the
// folder itself is refused too. No mode is changed but that of a folder made here. out is set
// only on success; why says what was refused otherwise.
bool rootOnlyLocalFolder(const char* absolutePath, std::string& out, std::string& why);

// Where a root run works: rootOnlyLocalFolder's folder, or, when that folder is refused only for
// being another user's (a folder, link or file of theirs at its name) or a mount, a fresh one of
// root's beside it that no one else can prepare: mkdtemp's "<folder>-XXXXXX" (0700), marked at
// once as the run's own. Root's folders of that pattern an earlier run left (one killed before it
// removed its own) are removed first when they carry their mark, else only when empty; links,
// mounts and other users' folders of the name stay. False with why for every other refusal, as
// rootOnlyLocalFolder gives it.
struct RootRunFolder {
    std::string path;
    bool isPrivate = false;  // the run's own, in place of the refused one; its caller removes it
    std::string passedOver;  // why the usual folder was refused
    std::vector<std::string> removedLeftovers;
};
bool rootRunFolder(const char* absolutePath, RootRunFolder& out, std::string& why);

// Removes a folder of this process's user with everything in it, never following a link and
// never entering a mount (one inside stays, with the folders that hold it); its mark goes last.
// False when path is no such folder or something stays.
bool removeRootRunFolder(const std::string& path);

// <process's home>/<relative>, its missing components made with mode; for a root process whose
// HOME is another user's home (kept by sudo -E or su -m), as platform::ConsoleUserFiles does.
// out is set only on success.
bool processUserFolder(const char* relative, unsigned mode, std::string& out);

}  // namespace ZEZUUtils::folders
