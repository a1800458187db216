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

}  // namespace
