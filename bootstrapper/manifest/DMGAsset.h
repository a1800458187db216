// DMGAsset: a disk image, attached at the mount root to extract it and detached when it goes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "bootstrapper/manifest/CompressedAssetBase.h"
#include "bootstrapper/support/DiskImageStep.h"

class DMGAsset : public CompressedAssetBase {
public:
    DMGAsset();
    // Detaches the image; the mount folder goes (only when empty) when it is the mount root this
    // asset asked for and the detach succeeded. A mount root left attached (a busy detach) stays
    // for the next attach of this user to sweep.
    ~DMGAsset() override;

    // Attaches the downloaded image at the mount root platform::chooseMountRoot() gives (the usual
    // one, or this run's own when another user holds it; the reason is logged), or finds where it
    // is attached already. Earlier copies of the same file beside it go first (see
    // removeEarlierCopies). A mount root made here and not attached at goes at once. The listing
    // and the attach share one deadline, the tool's time limit; a failure leaves the tool's status
    // (or -1) as the extract error.
    int extract() override;

    bool isMounted() const { return mounted_; }

private:
    // Copies of this asset's file an earlier run left beside ours (one killed while attached;
    // the name then moved on to "name(1).ext"): the files of the names uniqueFileName makes of
    // the asset's name, regular files of ours that are not attached, or attached only at mount
    // roots of this user (the one chosen, and the "<mount root>-<uid>-XXXXXX" ones a run made
    // when another user held the usual one; every mount of the file, known by its device and
    // inode, counts). The tool's listing answers for each; without it nothing goes. A file this
    // run attached is never one.
    void removeEarlierCopies(DiskImageStep& step);
    // rmdir of a mount root this asset made, when nothing is attached there.
    void removeMadeMountRoot();

    bool mounted_ = false;
    std::string requestedMountRoot_;
    bool madeMountRoot_ = false;
    // The attached file's device and inode while this asset holds it in the run's set.
    std::optional<std::pair<dev_t, ino_t>> inUse_;
};
