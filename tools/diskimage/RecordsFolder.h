// The tool's records of what it attached: where they are kept, and the folder opened and locked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "platform/FileDescriptor.h"

namespace diskimage {

// How long a verb waits for the records lock that another run of the tool holds.
inline constexpr std::chrono::seconds kRecordsLockWait{15};

// An image file as it was when it was attached: a file put at the same path later is another one.
struct ImageIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const ImageIdentity&) const = default;
};

struct Record {
    std::string image;
    ImageIdentity identity;
};

// Keyed by mount point.
using Records = std::map<std::string, Record>;

// What the choice of the records folder depends on.
struct RecordsSetting {
    uid_t user = 0;                        // the effective user
    std::string stateVariable;             // $BOOTSTRAP_DISK_IMAGE_STATE
    std::string runtimeFolder;             // $XDG_RUNTIME_DIR
    std::string home;                      // the user's home from the password database; "" when none
    std::string sharedTemporary = "/tmp";  // where the tool before kept the records of users but root
};

// This process's setting.
RecordsSetting currentRecordsSetting();

struct RecordsFolderChoice {
    std::string folder;  // "" when this user has none; why says why
    std::string why;
    // The records folder of the tool before (<shared temporary>/bootstrapper-diskimage-<uid>),
    // when it is this user's private folder and not the chosen one: its records are taken over.
    std::string earlier;
};

// $BOOTSTRAP_DISK_IMAGE_STATE; else /run/bootstrapper-diskimage for root; else
// $XDG_RUNTIME_DIR/bootstrapper-diskimage when $XDG_RUNTIME_DIR is this user's own folder,
// writable by no one else; else .bootstrapper-diskimage in the user's home when the home is
// this user's. Never a fixed name in a folder others may write.
RecordsFolderChoice chooseRecordsFolder(const RecordsSetting& setting);

// The records folder, opened only when it is this user's, not a link and writable by no one
// else, and so each file in it; its lock held (shared to read, exclusive to change) until the
// object goes.
class RecordsFolder {
public:
    enum class Purpose { Read, Change };

    // To change: the folder and its lock are made when missing. To read: nothing is made, and
    // without a folder (or without a choice of one) there are no records. Null with why when
    // the folder or a file in it is refused, cannot be made or read, or its lock is held longer
    // than kRecordsLockWait.
    static std::unique_ptr<RecordsFolder> open(Purpose purpose, std::string& why);
    static std::unique_ptr<RecordsFolder> open(Purpose purpose, const RecordsFolderChoice& choice, std::string& why);

    ~RecordsFolder();
    RecordsFolder(const RecordsFolder&) = delete;
    RecordsFolder& operator=(const RecordsFolder&) = delete;

    const std::string& path() const { return path_; }
    Records& records() { return records_; }

    // Writes the records (a folder opened to change only); the earlier folder's records, now
    // among them, go with that folder. False with why when they cannot be written.
    bool save(std::string& why);

private:
    RecordsFolder() = default;

    std::string path_;
    platform::FileDescriptor folder_;
    platform::FileDescriptor lock_;
    Records records_;
    bool changing_ = false;
    std::string earlierPath_;
    platform::FileDescriptor earlier_;  // the earlier folder, to empty and remove after a save
    platform::FileDescriptor earlierLock_;
};

// The records file's format: image, NUL, mount point, NUL, device, NUL, inode, NUL (decimal),
// one record after another.
Records parseRecords(const std::string& data);
std::string formatRecords(const Records& records);

}  // namespace diskimage
