// The weak comparison of ETag values.
#include "download/EntityTag.h"

namespace {

// The opaque tag of a weak one; any other value as it stands.
std::string_view opaqueTag(std::string_view tag) {
    constexpr std::string_view kWeakMark = "W/";
    if (tag.substr(0, kWeakMark.size()) != kWeakMark) return tag;
    const std::string_view rest = tag.substr(kWeakMark.size());
    const bool quoted = rest.size() >= 2 && rest.front() == '"' && rest.back() == '"';
    return quoted ? rest : tag;
}

}  // namespace

bool sameEntityTag(std::string_view first, std::string_view second) { return opaqueTag(first) == opaqueTag(second); }
