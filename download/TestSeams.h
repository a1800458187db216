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

// Gzip bodies are decoded through the named new file beside the target, as on a file system
// without unnamed files (true), or as usual (false).
void refuseUnnamedFiles(bool refuse);

// Called on the decoding thread after each piece a gzip body's decoding writes (nullptr: none),
// so that a test can stop a decoding midway.
void onGzipPieceWritten(void (*hook)());

// Single streams of downloads started from now on stand for the tail of a file `offset` bytes
// longer: their first byte goes to that file offset and a size known of the file counts those
// bytes too, none of which is reserved on disk (0: off). So a test reaches offsets past 4 GiB
// without streaming or reserving that much.
void startSingleStreamsAt(uint64_t offset);

// While held, a controller that is to start a download over under a new ETag leaves it pending
// (FileDownloadManager::startOver does nothing), so that a test can end the run in that window.
void holdStartOvers(bool hold);

}  // namespace engine::testing
