// libFuzzer target: any bytes as a gzip body, decoded whole and in pieces, which must agree with each other
// and with GunzipString.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/utils/GzipDecoder.h"
#include "foundation/utils/StringUtils.h"

namespace {

struct Decoded {
    // Starts at kGoing, so an empty body, which is never fed, has the same status in both runs.
    GzipDecoder::Status status = GzipDecoder::Status::kGoing;
    bool complete = false;
    std::string bytes;
};

// Feeds the input to one decoder in pieces of `piece` bytes until a status other than kGoing comes
// back. The sink aborts on an empty output piece or one over kOutputPieceBytes, so any breach of
// that bound shows up as a crash.
Decoded decodeInPieces(const char* input, size_t length, size_t piece) {
    Decoded result;
    GzipDecoder decoder;
    const GzipDecoder::Sink sink = [&result](const char* bytes, size_t count) {
        if (count == 0 || count > GzipDecoder::kOutputPieceBytes) std::abort();
        result.bytes.append(bytes, count);
        return true;
    };
    // The last piece may be shorter: a length of 10 with a piece of 4 feeds 4, 4, then 2 bytes.
    for (size_t at = 0; at < length && result.status == GzipDecoder::Status::kGoing; at += piece)
        result.status = decoder.feed(input + at, std::min(piece, length - at), sink);
    result.complete = decoder.complete();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the pieces; the rest is the body.
    const size_t piece = 1 + data[0] % 97;
    const char* body = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    // A piece as long as the body feeds it in one call. For an empty body the size is 1 only to
    // keep it nonzero; the loop never runs.
    const Decoded whole = decodeInPieces(body, length, length == 0 ? 1 : length);
    const Decoded pieces = decodeInPieces(body, length, piece);
    if (whole.status != pieces.status || whole.complete != pieces.complete) std::abort();
    // Output is compared only when the stream completed. Otherwise only the status and
    // completeness must agree.
    if (whole.complete && whole.bytes != pieces.bytes) std::abort();

    // The "stale" seed makes the check below prove that a failing GunzipString leaves the output
    // empty.
    std::string inflated = "stale";
    const bool ok = StringUtils::GunzipString(std::string(body, length), inflated);
    // An empty body is left out of the completeness comparison.
    if (length > 0 && ok != whole.complete) std::abort();
    if (ok ? inflated != whole.bytes : !inflated.empty()) std::abort();
    return 0;
}
