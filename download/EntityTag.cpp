// The weak comparison of ETag values, and the tag a download's bytes came under.
#include "download/EntityTag.h"

namespace {

constexpr std::string_view kWeakMark = "W/";

// The opaque tag of a weak one; any other value as it stands.
std::string_view opaqueTag(std::string_view tag) { return isWeakEntityTag(tag) ? tag.substr(kWeakMark.size()) : tag; }

}  // namespace

bool isWeakEntityTag(std::string_view tag) {
    if (tag.substr(0, kWeakMark.size()) != kWeakMark) return false;
    const std::string_view rest = tag.substr(kWeakMark.size());
    return rest.size() >= 2 && rest.front() == '"' && rest.back() == '"';
}

bool sameEntityTag(std::string_view first, std::string_view second) { return opaqueTag(first) == opaqueTag(second); }

AnswerTag judgeAnswerTag(std::string_view held, bool confirmed, bool bytesHeld, std::string_view answer) {
    if (held.empty() || answer.empty()) return AnswerTag::kSameBytes;
    if (!sameEntityTag(held, answer)) return AnswerTag::kOtherFile;
    const bool answerWeak = isWeakEntityTag(answer);
    if (isWeakEntityTag(held) == answerWeak) return AnswerTag::kSameBytes;
    // Strong once confirmed stays strong: a server that mixes both strengths then costs retries of
    // its weak answers, never a file started over and over.
    if (answerWeak && confirmed) return AnswerTag::kRefuse;
    return bytesHeld ? AnswerTag::kStartOver : AnswerTag::kAdopt;
}
