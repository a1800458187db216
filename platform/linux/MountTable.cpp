// The mount table from /proc/self/mountinfo and loop devices' backing files from /sys.
#include "platform/MountTable.h"
#include "platform/linux/MountInfo.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>

namespace platform {
namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// user_id=N of a comma-separated option list, as the kernel's FUSE driver writes it.
std::optional<uid_t> userIdOption(const std::string& options) {
    constexpr std::string_view kKey = "user_id=";
    for (size_t at = 0; at <= options.size();) {
        size_t end = options.find(',', at);
        if (end == std::string::npos) end = options.size();
        const std::string_view option(options.data() + at, end - at);
        if (option.substr(0, kKey.size()) == kKey) {
            const std::string_view digits = option.substr(kKey.size());
            uid_t value = 0;
            const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (digits.empty() || error != std::errc() || rest != digits.data() + digits.size()) return std::nullopt;
            return value;
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "loopN" of a device path "/dev/loopN"; nothing for any other text.
std::optional<std::string> loopDeviceName(const std::string& device) {
    const std::string prefix = "/dev/loop";
    if (device.compare(0, prefix.size(), prefix) != 0 || device.size() == prefix.size() ||
        device.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
        return std::nullopt;
    return device.substr(5);
}

// A one-line sysfs attribute without its newline.
std::string readAttribute(const std::string& path) {
    std::string text = readWhole(path);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The table lists mounts in no promised order: of two mounted at one point at about the same
// time, the one listed last may lie beneath the other (the kernel tucks a mount under one that
// came first at a point both found uncovered). A mount on top of another at the same point has
// that one as its parent, so the mounts at each point are put in the order of that chain, the
// lowest first, in the places they held: the last at a point is the one its path reaches.
void stackInMountOrder(std::vector<MountEntry>& entries,
                       const std::vector<std::pair<std::string, std::string>>& identities) {
    std::map<std::string, std::vector<size_t>> byPoint;
    for (size_t i = 0; i < entries.size(); ++i) byPoint[entries[i].mountPoint].push_back(i);
    for (const auto& [point, places] : byPoint) {
        if (places.size() < 2) continue;
        std::vector<size_t> chain;
        // The lowest: its parent is none of the others here.
        for (const size_t i : places) {
            const bool onAnother = std::any_of(places.begin(), places.end(), [&](size_t j) {
                return j != i && identities[j].first == identities[i].second;
            });
            if (!onAnother) chain.push_back(i);
        }
        if (chain.size() != 1) continue;  // not one stack: left as listed
        while (chain.size() < places.size()) {
            size_t next = entries.size();
            for (const size_t j : places)
                if (identities[j].second == identities[chain.back()].first) next = j;
            if (next == entries.size() || std::find(chain.begin(), chain.end(), next) != chain.end()) break;
            chain.push_back(next);
        }
        if (chain.size() != places.size()) continue;
        std::vector<MountEntry> ordered;
        for (const size_t i : chain) ordered.push_back(entries[i]);
        for (size_t k = 0; k < places.size(); ++k) entries[places[k]] = std::move(ordered[k]);
    }
}

}  // namespace

std::vector<MountEntry> parseMountInfo(const std::string& text) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<MountEntry> entries;
    std::vector<std::pair<std::string, std::string>> identities;  // each entry's id and parent id
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string field; fields >> field;) parts.push_back(field);
        size_t separator = 6;
        while (separator < parts.size() && parts[separator] != "-") ++separator;
        if (parts.size() < 5 || separator + 2 >= parts.size()) continue;
        MountEntry entry{
            unescape(parts[4]), unescape(parts[separator + 1]), unescape(parts[separator + 2]), {}, parts[2]};
        if (separator + 3 < parts.size()) entry.userId = userIdOption(unescape(parts[separator + 3]));
        entries.push_back(std::move(entry));
        identities.emplace_back(parts[0], parts[1]);
    }
    stackInMountOrder(entries, identities);
    return entries;
}

std::vector<MountEntry> currentMounts() { return parseMountInfo(readWhole("/proc/self/mountinfo")); }

// sysfs names the file of an attached loop device in block/loopN/loop/backing_file.
std::optional<std::string> loopBackingFile(const std::string& device) {
    const auto name = loopDeviceName(device);
    if (!name) return std::nullopt;
    std::string file = readAttribute("/sys/block/" + *name + "/loop/backing_file");
    if (file.empty()) return std::nullopt;
    return file;
}

// sysfs gives a block device's "major:minor" in block/loopN/dev.
std::optional<std::string> loopBackingFileOf(const MountEntry& entry) {
    const auto name = loopDeviceName(entry.source);
    if (!name || entry.deviceNumber.empty() || readAttribute("/sys/block/" + *name + "/dev") != entry.deviceNumber)
        return std::nullopt;
    return loopBackingFile(entry.source);
}

}  // namespace platform
