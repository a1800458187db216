// The helpers the tool runs, found in the system's folders and bounded in time.
#include "tools/diskimage/Helpers.h"

#include <unistd.h>

#include "platform/ProcessLauncher.h"

namespace diskimage {

// Tries the fixed folders in this order and returns the first path that access() reports
// executable, so /usr/bin/mount wins over /bin/mount; nullopt when none is.
std::optional<std::string> findProgram(const char* name) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/local/bin/"}) {
        std::string path = std::string(folder) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Joins lines with "; " and turns other control bytes into one space; runs of spaces, and spaces
// just after a line break, are dropped. Example: "a\n\n  b\tc" gives "a; b c". A leading newline
// adds no separator, because pendingBreak stays false while the line is empty.
std::string oneLine(const std::string& text) {
    constexpr size_t kLongest = 400;
    std::string line;
    bool pendingBreak = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            pendingBreak = !line.empty();
        } else if (byte < 0x20 || byte == 0x7f) {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else if (c == ' ' && (line.empty() || line.back() == ' ' || pendingBreak)) {
        } else {
            if (pendingBreak) line += "; ";
            pendingBreak = false;
            line += c;
        }
        // Checked after every byte, so a long text stops being read early; the result is at most
        // 400 characters plus "...".
        if (line.size() > kLongest) return line.substr(0, kLongest) + "...";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

bool runHelper(const std::string& program, const std::vector<std::string>& arguments, std::string& why) {
    std::string errors;
    int status = -1;
    bool timedOut = false;
    // With no '/', npos + 1 wraps to 0, so the whole program string is the name.
    const std::string name = program.substr(program.find_last_of('/') + 1);
    // A false return means the helper either could not be started or was killed at the time limit;
    // timedOut says which.
    if (!platform::runProcessCapturingErrors(program, arguments, errors, status, kHelperTimeLimit, timedOut)) {
        why = timedOut ? name + " did not end within " + std::to_string(kHelperTimeLimit.count()) + " s"
                       : program + " could not be started";
        return false;
    }
    if (status == 0) return true;
    why = oneLine(errors);
    if (why.empty()) why = "ended with status " + std::to_string(status);
    // Some name themselves by the path they were started with ("/usr/bin/fusermount3: ...").
    for (const std::string& own : {program + ":", name + ":"}) {
        if (why.compare(0, own.size(), own) == 0) {
            why.erase(0, own.size());
            while (!why.empty() && why.front() == ' ') why.erase(0, 1);
            break;
        }
    }
    why = name + ": " + why;
    return false;
}

}  // namespace diskimage
