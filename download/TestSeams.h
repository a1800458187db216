// The engine's process-wide test seams: injected failures that real runs meet only by bad luck.
#pragma once

#include <cstdint>

namespace engine::testing {

// The next `count` hand-overs of a segment to the serializer, after the first `skip`, fail as
// an allocation failure would (DownloadGlobalData::createAndAddSerializationJob).
void failHandOvers(int skip, int count);

// The next `count` segment-buffer allocations after the first `skip` fail as if memory had run out.
void failAllocations(int skip, int count);

// The next `count` writes of every FileHandler fail with errorNumber.
void injectWriteFailures(int errorNumber, int count);

// The bound on a decoded gzip body of no size given by the client (kMaximumUnsizedDecodedBytes),
// lowered so that a test reaches it without decoding hundreds of MiB; 0 restores it.
void setMaximumUnsizedDecodedBytes(uint64_t bytes);

}  // namespace engine::testing
