// Gzip data inflated piece by piece in fixed memory: every member in turn, as gzip -dc reads them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

// Takes the input in any division into pieces and hands the decoded bytes on in pieces of at
// most kOutputPieceBytes, so memory stays the same whatever the sizes in and out. Whether the
// data was whole is known only at the end of the input (complete()), never from where one piece
// happens to end.
class GzipDecoder {
public:
    static constexpr size_t kOutputPieceBytes = 64 * 1024;

    enum class Status {
        kGoing,    // everything so far decoded; more input may follow
        kDamaged,  // not gzip data, or damaged (also once zlib cannot start)
        kStopped,  // the sink refused a piece
    };
    // Receives each decoded piece in order; false stops the decoding for good.
    using Sink = std::function<bool(const char* bytes, size_t length)>;

    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    // Decodes the next piece of the input. Once not kGoing, every later call answers the same.
    Status feed(const char* bytes, size_t length, const Sink& sink);
    // The input so far is whole gzip data: one or more complete members, followed by nothing or by
    // zero bytes only (padding, which gzip -dc ignores too). Anything else after a member is damage.
    bool complete() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
