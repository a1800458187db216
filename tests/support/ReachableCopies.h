// Copies of the project's files where every user reaches them, for tests that run something as
// another user.
#pragma once

#include <string>
#include <vector>

#include "tests/support/ScopedEnvironment.h"

namespace test_support {

// A checkout often lies below a folder that root alone may enter (root's home, or any home that
// Debian made, is 0700), and then no other user reaches it or its build. So a test that runs
// something as another user (label as_other_user) first copies here what that user runs or
// reads: each path given, a file or a folder whole, goes to the same absolute path below a fresh
// folder under $TMPDIR (or /tmp), so a bundle keeps its resources and its tools beside it. The
// copies may be read by every user, and run where the original may be run; the folder goes with
// the object. A path that cannot be copied throws; a folder on the way that others may not
// enter fails the test, naming it.
class ReachableCopies {
public:
    explicit ReachableCopies(const std::vector<std::string>& paths);
    ~ReachableCopies();
    ReachableCopies(const ReachableCopies&) = delete;
    ReachableCopies& operator=(const ReachableCopies&) = delete;

    // The copy of path: one of those given, or a path below one of them.
    std::string of(const std::string& path) const;

    // From now until it goes, PROJECT_SOURCE_DIR and PROJECT_BINARY_DIR name the copies of the
    // checkout and the build (holding only what was copied), so the helpers that find the
    // project's programs there (the test server, the whole runs' tools) start the copies, in
    // this process and in the children it forks.
    void standInForTheProject();

private:
    std::string folder_;
    ScopedEnvironment variables_;
};

}  // namespace test_support
