// Whether two ETag values name the same version of a remote file.
#pragma once

#include <string_view>

// The weak comparison of RFC 7232 (2.3.2): equal when the opaque tags are equal, a leading "W/"
// set aside. "W/" counts as the weak mark only before a quoted tag, and only as written (a
// capital W), so anything else is compared byte for byte, as it always was: two values that differ
// by more than that mark are never taken for one tag. Two empty values are equal.
bool sameEntityTag(std::string_view first, std::string_view second);
