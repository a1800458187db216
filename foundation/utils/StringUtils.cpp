// Shared string conversions: native and UTF-8 text, numbers, GUID texts, replace, gunzip.
#include "foundation/utils/StringUtils.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "foundation/utils/GzipDecoder.h"

bool StringUtils::NativeToUTF8(const std::string& text, std::string& utf8, void*) {
    utf8 = text;
    return true;
}

bool StringUtils::UTF8ToNative(const char* utf8, std::string& text, void*) {
    text = utf8 ? utf8 : "";
    return true;
}

// std::strtoll reads optional white space, a sign and the leading digits, and gives 0 when none
// come. It saturates at the long long limits on overflow, so the clamp to int always sees an
// in-range value: "3000000000" gives INT_MAX, and "  -12abc" gives -12.
int StringUtils::UTF8ToInt(const std::string& text, void*) {
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

bool StringUtils::IntToNativeString(int value, std::string& text, void*) {
    text = std::to_string(value);
    return true;
}

bool StringUtils::LongToNativeString(int64_t value, std::string& text) {
    text = std::to_string(static_cast<long long>(value));
    return true;
}

bool StringUtils::GUIDString(std::string& guid) {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters plus the terminating NUL that uuid_unparse_upper writes; assign copies only
    // the 36.
    char text[37];
    uuid_unparse_upper(uuid, text);
    guid.assign(text, 36);
    return true;
}

void StringUtils::Replace(std::string& text, const std::string& search, const std::string& replacement) {
    if (search.empty()) return;
    // Each new search starts after the inserted text, so a replacement that contains the search
    // text cannot loop. Replacing "a" with "aa" in "aa" finds 0, then 2, then nothing, giving
    // "aaaa".
    for (size_t position = text.find(search); position != std::string::npos;
         position = text.find(search, position + replacement.size())) {
        text.replace(position, search.size(), replacement);
    }
}

bool StringUtils::GunzipString(const std::string& compressed, std::string& output) {
    output.clear();
    // No decoder runs for empty input; output is already cleared.
    if (compressed.empty()) return true;
    std::string inflated;
    GzipDecoder decoder;
    const GzipDecoder::Status status =
        decoder.feed(compressed.data(), compressed.size(), [&inflated](const char* bytes, size_t length) {
            inflated.append(bytes, length);
            return true;
        });
    // Both checks must pass. On failure output stays as cleared above, because inflated is moved
    // into it only on success.
    if (status != GzipDecoder::Status::kGoing || !decoder.complete()) return false;
    output = std::move(inflated);
    return true;
}
