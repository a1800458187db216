// Whether two ETag values name the same version of a remote file, and what a ranged answer's tag
// means for the bytes a download already holds.
#pragma once

#include <string_view>

// The weak comparison of RFC 7232 (2.3.2): equal when the opaque tags are equal, a leading "W/"
// set aside. "W/" counts as the weak mark only before a quoted tag, and only as written (a
// capital W), so anything else is compared byte for byte, as it always was: two values that differ
// by more than that mark are never taken for one tag. Two empty values are equal.
bool sameEntityTag(std::string_view first, std::string_view second);

// "W/" before a quoted tag.
bool isWeakEntityTag(std::string_view tag);

// What a ranged answer's ETag means for a download whose bytes all came under one tag. A weak tag
// says the server cannot tell versions apart (a file rewritten within the second its time stamp
// keeps): bytes answered under it are never proof of the version the strong tag names, nor the
// other way round, so the bytes of one file never come under both.
enum class AnswerTag {
    kSameBytes,  // the tag the bytes came under, or no tag to go by
    kAdopt,      // the same tag of another strength while no bytes are held: it becomes the download's
    kStartOver,  // the same tag of another strength: the held bytes are fetched again under it
    kRefuse,     // a weak answer once a ranged answer confirmed the strong tag: this answer is not used
    kOtherFile,  // another opaque tag: another version of the file
};

// held: the download's tag; confirmed: a ranged answer of this run carried that tag strong;
// bytesHeld: bytes answered under it are written, queued, in flight or resumed from the meta file.
AnswerTag judgeAnswerTag(std::string_view held, bool confirmed, bool bytesHeld, std::string_view answer);
