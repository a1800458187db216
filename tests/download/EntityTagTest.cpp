// The weak comparison of ETag values: which two values name one version of a file.
#include "download/EntityTag.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct TagPair {
    std::string first;
    std::string second;
    bool same;
};

void PrintTo(const TagPair& pair, std::ostream* out) {
    *out << "[" << pair.first << "] [" << pair.second << "] " << (pair.same ? "same" : "different");
}

class EntityTagTest : public testing::TestWithParam<TagPair> {};

TEST_P(EntityTagTest, ComparesWeaklyInBothOrders) {
    const TagPair& pair = GetParam();
    EXPECT_EQ(sameEntityTag(pair.first, pair.second), pair.same);
    EXPECT_EQ(sameEntityTag(pair.second, pair.first), pair.same);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, EntityTagTest,
    testing::Values(
        // A server that marks a new file's tag weak and the same tag strong a moment later.
        TagPair{R"(W/"c-6626f8aedc041")", R"("c-6626f8aedc041")", true}, TagPair{R"("x")", R"("x")", true},
        TagPair{R"(W/"x")", R"(W/"x")", true}, TagPair{R"(W/"")", R"("")", true},
        // Other opaque tags are other files, weak or not.
        TagPair{R"("x")", R"("y")", false}, TagPair{R"(W/"x")", R"("y")", false},
        TagPair{R"(W/"x")", R"(W/"y")", false}, TagPair{R"("x")", R"("X")", false}, TagPair{R"("x")", R"("x ")", false},
        // No tag is equal only to no tag.
        TagPair{"", "", true}, TagPair{"", R"("x")", false}, TagPair{"", R"(W/"x")", false},
        TagPair{"", R"(W/"")", false}, TagPair{"", "W/", false},
        // "W/" marks weakness only before a quoted tag and only with a capital W: anything else is
        // compared as it stands.
        TagPair{"W/", "W/", true}, TagPair{"W/", R"("")", false}, TagPair{R"(w/"x")", R"("x")", false},
        TagPair{R"(w/"x")", R"(W/"x")", false}, TagPair{R"(W/W/"x")", R"("x")", false},
        TagPair{R"(W/"x)", R"("x)", false}, TagPair{R"(W/")", R"(")", false},
        // Unquoted tags, as some servers send them: equal only as written.
        TagPair{"abc123", "abc123", true}, TagPair{"abc123", "abc124", false}, TagPair{"W/abc123", "abc123", false},
        TagPair{R"(W/"abc123")", "abc123", false}, TagPair{R"("abc123")", "abc123", false}));

TEST(EntityTagWeaknessTest, OnlyTheMarkBeforeAQuotedTagIsWeak) {
    for (const char* weak : {R"(W/"x")", R"(W/"")"}) EXPECT_TRUE(isWeakEntityTag(weak)) << weak;
    for (const char* other : {R"("x")", "", "W/", R"(w/"x")", R"(W/x)", R"(W/"x)", R"( W/"x")", "W/abc"})
        EXPECT_FALSE(isWeakEntityTag(other)) << other;
}

// A download's tag, whether a ranged answer confirmed it strong and whether bytes are held under
// it, against the tag of the next answer.
struct HeldAgainstAnswer {
    const char* name;
    const char* held;
    bool confirmed;
    bool bytesHeld;
    const char* answer;
    AnswerTag verdict;
};

class AnswerTagTest : public testing::TestWithParam<HeldAgainstAnswer> {};

TEST_P(AnswerTagTest, BytesNeverComeUnderBothStrengths) {
    const HeldAgainstAnswer& c = GetParam();
    EXPECT_EQ(judgeAnswerTag(c.held, c.confirmed, c.bytesHeld, c.answer), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTagTest,
    testing::Values(
        HeldAgainstAnswer{"SameStrongTag", R"("x")", true, true, R"("x")", AnswerTag::kSameBytes},
        HeldAgainstAnswer{"SameWeakTag", R"(W/"x")", false, true, R"(W/"x")", AnswerTag::kSameBytes},
        HeldAgainstAnswer{"NoTagHeld", "", false, true, R"("x")", AnswerTag::kSameBytes},
        HeldAgainstAnswer{"NoTagAnswered", R"(W/"x")", false, true, "", AnswerTag::kSameBytes},
        // A weak HEAD before strong answers, or a strong HEAD before weak ones: nothing came yet.
        HeldAgainstAnswer{"StrongBeforeAnyBytes", R"(W/"x")", false, false, R"("x")", AnswerTag::kAdopt},
        HeldAgainstAnswer{"WeakBeforeAnyBytes", R"("x")", false, false, R"(W/"x")", AnswerTag::kAdopt},
        // Bytes came under the weak tag, or were resumed from a meta file of the strong one.
        HeldAgainstAnswer{"StrongAfterWeakBytes", R"(W/"x")", false, true, R"("x")", AnswerTag::kStartOver},
        HeldAgainstAnswer{"WeakAfterResumedStrongBytes", R"("x")", false, true, R"(W/"x")", AnswerTag::kStartOver},
        // Once an answer confirmed the strong tag, weak answers are tried again, never taken.
        HeldAgainstAnswer{"WeakAfterConfirmedStrong", R"("x")", true, true, R"(W/"x")", AnswerTag::kRefuse},
        HeldAgainstAnswer{"WeakRightAfterAStartOver", R"("x")", true, false, R"(W/"x")", AnswerTag::kRefuse},
        HeldAgainstAnswer{"AnotherStrongTag", R"("x")", true, true, R"("y")", AnswerTag::kOtherFile},
        HeldAgainstAnswer{"AnotherWeakTag", R"(W/"x")", false, false, R"(W/"y")", AnswerTag::kOtherFile},
        HeldAgainstAnswer{"WeakTagOfAnother", R"("x")", false, false, R"(W/"y")", AnswerTag::kOtherFile},
        HeldAgainstAnswer{"UnquotedWithTheMark", "abc", false, true, "W/abc", AnswerTag::kOtherFile}),
    [](const testing::TestParamInfo<HeldAgainstAnswer>& info) { return info.param.name; });

}  // namespace
