// A gzip-encoded download decoded into its target through a new file in its folder, in fixed memory.
#pragma once

#include <cstdint>
#include <string>

// A decoded file of no size given by the client may reach this many bytes: the files fetched
// without a size (manifest, version and validation files) are a few KiB to a few MiB, and a
// small body must not fill the disk or take the memory of whoever reads the file next.
inline constexpr uint64_t kMaximumUnsizedDecodedBytes = 256ull * 1024 * 1024;

// The bound in force: kMaximumUnsizedDecodedBytes, or what a test set through its seam.
uint64_t maximumUnsizedDecodedBytes();

enum class GzipFileOutcome {
    kDecoded,
    kUnreadable,           // reading the compressed file failed (errorNumber)
    kDamaged,              // not whole gzip data: truncated, damaged, or followed by other bytes
    kLargerThanExpected,   // more decoded bytes than the bound
    kShorterThanExpected,  // fewer decoded bytes than the exact size asked for
    kWriteFailed,          // making, writing, syncing or naming the new file failed (errorNumber)
    kTargetExists,         // a file appeared at the target meanwhile; it is left as it is
};

struct GzipFileResult {
    GzipFileOutcome outcome = GzipFileOutcome::kDecoded;
    int errorNumber = 0;
    uint64_t decodedBytes = 0;
};

// Decodes every member of the gzip data read from sourceFd, to its end, into a new file in
// target's folder and gives it target's name without ever replacing a file there. The new file
// has no name while it is written (O_TMPFILE), so a process killed meanwhile leaves nothing and
// no name of it can be too long; where the file system has no unnamed files it is named target +
// ".unzipping-" and six letters or digits (O_EXCL and O_NOFOLLOW, so nothing that lies or
// appears there is written through), and renamed. At most `bound` decoded bytes are written;
// with `exact` the decoded data must have exactly that many. On any failure nothing is left at
// target or beside it; the source is never changed.
GzipFileResult decodeGzipFile(int sourceFd, const std::string& target, uint64_t bound, bool exact);

// Removes what a decoding killed on the way left beside target: this user's regular files named
// target + ".unzipping-" and six letters or digits. Nothing else is touched.
void removeDecodingLeftovers(const std::string& target);
