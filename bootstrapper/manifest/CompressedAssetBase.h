// CompressedAssetBase: an asset whose content must be extracted before its actions can use it.
#pragma once

#include <cstdint>
#include <string>

#include "bootstrapper/manifest/AssetBase.h"

class CompressedAssetBase : public AssetBase {
public:
    // Deletes the downloaded file.
    ~CompressedAssetBase() override;

    // 0 done, 1 in progress, 2 failed.
    virtual int extract() = 0;

    // Where the content is available (a disk image's mount point); empty until extracted.
    const std::string& getExtractedPath() const { return extractedPath_; }
    // The code of the last failed extract (for a disk image, the disk-image tool's status); 0
    // until one failed.
    int32_t getExtractError() const { return extractError_; }

protected:
    CompressedAssetBase(uint32_t assetType, const char* component);

    std::string extractedPath_;
    int32_t extractError_ = 0;
};
