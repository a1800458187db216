// Whole-file reads and writes for tests.
#include "tests/support/FileContents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace test_support {

std::optional<std::string> readFileIfAny(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, which readFile turns into "", the same as an
    // empty file.
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readFile(const std::string& path) { return readFileIfAny(path).value_or(std::string()); }

std::vector<std::string> readLines(const std::string& path) {
    std::istringstream in(readFile(path));
    std::vector<std::string> lines;
    // getline drops each '\n'; a last line with no line end is still kept, and a '\r' stays in the
    // line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code form makes an unreadable or missing folder give no names instead of throwing;
    // sorting gives a stable order to compare.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string describeTree(const std::string& path) {
    struct stat st {};
    // lstat describes a link itself rather than its target; a path that is not there reads
    // "nothing".
    if (lstat(path.c_str(), &st) != 0) return "nothing\n";
    std::ostringstream line;
    // Mode in octal, then uid:gid, so a root folder reads "755 0:0 folder".
    line << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":" << st.st_gid << " ";
    if (S_ISLNK(st.st_mode)) {
        std::error_code error;
        line << "link to " << std::filesystem::read_symlink(path, error).string() << "\n";
        return line.str();
    }
    if (!S_ISDIR(st.st_mode)) {
        line << (S_ISREG(st.st_mode) ? "file " + readFile(path) : std::string("other")) << "\n";
        return line.str();
    }
    line << "folder\n";
    std::string text = line.str();
    // Each entry's name, then its own description, recursing into subfolders in sorted order.
    for (const std::string& name : namesIn(path)) text += name + ": " + describeTree(path + "/" + name);
    return text;
}

bool writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so a failed open, write or flush all give false.
    return !out.fail();
}

}  // namespace test_support
