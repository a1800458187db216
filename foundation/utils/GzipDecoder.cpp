// Gzip data inflated piece by piece in fixed memory: every member in turn, as gzip -dc reads them.
#include "foundation/utils/GzipDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace {

// zlib counts in 32 bits; a longer piece is fed in parts of this size.
constexpr size_t kMaxZlibChunk = UINT_MAX;

// Where the input stands between gzip members.
enum class Position {
    kStart,     // nothing read yet
    kInMember,  // inside a member whose end has not come
    kBetween,   // right after a member's end
    kPadding,   // after the last member, in zero bytes
};

}  // namespace

struct GzipDecoder::State {
    z_stream stream{};
    bool started = false;
    Position position = Position::kStart;
    Status status = Status::kGoing;
    std::unique_ptr<unsigned char[]> output = std::make_unique<unsigned char[]>(kOutputPieceBytes);
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
    // 15 window bits plus 16: gzip header and trailer only, neither zlib nor raw deflate.
    state_->started = inflateInit2(&state_->stream, 15 + 16) == Z_OK;
    if (!state_->started) state_->status = Status::kDamaged;
}

GzipDecoder::~GzipDecoder() {
    if (state_->started) inflateEnd(&state_->stream);
}

GzipDecoder::Status GzipDecoder::feed(const char* bytes, size_t length, const Sink& sink) {
    State& s = *state_;
    z_stream& stream = s.stream;
    while (length > 0 && s.status == Status::kGoing) {
        switch (s.position) {
            case Position::kPadding:
                if (!std::all_of(bytes, bytes + length, [](char byte) { return byte == 0; }))
                    s.status = Status::kDamaged;
                return s.status;
            case Position::kBetween:
                if (*bytes == 0) {
                    s.position = Position::kPadding;
                    continue;
                }
                // Concatenated members are one gzip file; zlib refuses what is not a member's header.
                if (inflateReset(&stream) != Z_OK) {
                    s.status = Status::kDamaged;
                    break;
                }
                s.position = Position::kInMember;
                continue;
            case Position::kStart: s.position = Position::kInMember; continue;
            case Position::kInMember: {
                const auto offered = static_cast<uInt>(std::min(length, kMaxZlibChunk));
                stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
                stream.avail_in = offered;
                int result = Z_OK;
                do {
                    stream.next_out = s.output.get();
                    stream.avail_out = static_cast<uInt>(kOutputPieceBytes);
                    result = inflate(&stream, Z_NO_FLUSH);
                    const size_t produced = kOutputPieceBytes - stream.avail_out;
                    if (produced > 0 && (result == Z_OK || result == Z_STREAM_END) &&
                        !sink(reinterpret_cast<const char*>(s.output.get()), produced)) {
                        s.status = Status::kStopped;
                        return s.status;
                    }
                    // A full output buffer may leave decoded bytes inside zlib even with no input left.
                } while (result == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
                const size_t used = offered - stream.avail_in;
                bytes += used;
                length -= used;
                if (result == Z_STREAM_END) {
                    s.position = Position::kBetween;
                } else if (result == Z_BUF_ERROR ? stream.avail_in > 0 : result != Z_OK) {
                    // Z_BUF_ERROR only says that this piece is used up: the member goes on in the next.
                    s.status = Status::kDamaged;
                }
                break;
            }
        }
    }
    return s.status;
}

bool GzipDecoder::complete() const {
    const State& s = *state_;
    return s.status == Status::kGoing && (s.position == Position::kBetween || s.position == Position::kPadding);
}
