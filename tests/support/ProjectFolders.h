// The checkout and its build as ctest names them to every test.
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

// PROJECT_SOURCE_DIR and PROJECT_BINARY_DIR (project_add_test sets both); the current folder
// when unset, as for a test program started by hand there.
inline std::string projectSourceDir() {
    const char* value = std::getenv("PROJECT_SOURCE_DIR");
    return value != nullptr && *value != '\0' ? value : ".";
}

inline std::string projectBinaryDir() {
    const char* value = std::getenv("PROJECT_BINARY_DIR");
    return value != nullptr && *value != '\0' ? value : ".";
}

}  // namespace test_support
