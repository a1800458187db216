// ZORUtils: the localized dictionary, text helpers, the screen-resolution hook, opening URLs
// and attaching disk images with the disk-image tool.
#include "bootstrapper/support/ZORUtils.h"

#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "foundation/logging/Logger.h"
#include "foundation/utils/NativeCriticalSection.h"
#include "localization/LocaleSelection.h"
#include "localization/TextEncoding.h"
#include "platform/Bundle.h"
#include "platform/DefaultBrowser.h"
#include "platform/DiskImageTool.h"
#include "platform/ProcessLauncher.h"
#include "platform/UserLanguages.h"

namespace {

// The locale used when no available locale matches, or when the chosen locale's dictionary file is
// missing.
constexpr const char* kEnglishLocale = "en_US";
constexpr const char* kDictionaryFileName = "stringTable.zdct";

// Holds the screen-resolution hook with a lock of its own; the hook is read or replaced only under
// it.
struct ScreenResolutionSource {
    ZEZUUtils::NativeCriticalSection lock;
    ZORUtils::ScreenResolutionHook hook GUARDED_BY(lock);
};

// A function-local static, built on first use, so the lock exists before any caller takes it.
ScreenResolutionSource& screenResolutionSource() {
    static ScreenResolutionSource source;
    return source;
}

// stat follows links, so a link to a regular file counts. A directory or a missing path gives
// false.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string dictionaryPath(const std::string& resources, const std::string& locale) {
    return resources + "/Dictionary/" + locale + "/" + kDictionaryFileName;
}

// "/a/./b//c/../d/" gives "/a/b/d", for paths realpath cannot resolve.
std::string lexicallyNormal(const std::string& path) {
    // Splits at each slash. Empty and "." parts drop, and ".." removes the part before it unless
    // there is none or that part is ".." too. Above the root of an absolute path ".." is dropped,
    // while a relative path keeps it: "../a/../../b" gives "../../b", "/.." gives "/", and ""
    // gives ".".
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    // The <= makes the loop read the text after the last slash too; a trailing slash adds one
    // empty part, which is dropped.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) result += (i ? "/" : "") + parts[i];
    return result.empty() ? "." : result;
}

// realpath resolves links and needs the path to exist. Only when it fails is the path normalized
// as text, so an existing path through a link and a missing one may standardize differently. With
// a null buffer realpath allocates, hence the free.
std::string standardizedPath(const std::string& path) {
    if (char* resolved = realpath(path.c_str(), nullptr)) {
        std::string result(resolved);
        std::free(resolved);
        return result;
    }
    return lexicallyNormal(path);
}

// A property-list dictionary's value for key: the element after the matching <key>.
pugi::xml_node plistValue(pugi::xml_node dict, const char* key) {
    // A key's value is the next element sibling, skipping text and comments. After a key that does
    // not match, the loop jumps past its value, so in <key>a</key><key>images</key><array/> the
    // second key is a's value and never matches. A matching key with no value gives an empty node.
    for (pugi::xml_node child = dict.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        pugi::xml_node value = child.next_sibling();
        while (value && value.type() != pugi::node_element) value = value.next_sibling();
        if (std::string(child.name()) == "key") {
            if (std::string(child.child_value()) == key) return value;
            // A key's value is never itself read as a key.
            if (!value) break;
            child = value;
        }
    }
    return pugi::xml_node();
}

bool isElement(pugi::xml_node node, const char* name) {
    return node && node.type() == pugi::node_element && std::string(node.name()) == name;
}

}  // namespace

namespace {

// The images array of an "info -plist" listing; an empty node when the listing is unusable.
pugi::xml_node infoImages(pugi::xml_document& document, const std::string& listing) {
    // The returned node points into document, so the caller keeps the document alive while using
    // it. The top may be a <plist> wrapping a <dict>, or a bare <dict>. A parse failure, any other
    // top, or an images value that is not an <array> gives an empty node.
    if (!document.load_buffer(listing.data(), listing.size())) return {};
    pugi::xml_node root = document.document_element();
    if (isElement(root, "plist")) {
        root = root.first_child();
        while (root && root.type() != pugi::node_element) root = root.next_sibling();
    }
    if (!isElement(root, "dict")) return {};
    pugi::xml_node images = plistValue(root, "images");
    return isElement(images, "array") ? images : pugi::xml_node();
}

// A plist <integer> of decimal digits only; false for anything else.
bool plistUnsigned(pugi::xml_node node, unsigned long long& value) {
    if (!isElement(node, "integer")) return false;
    const std::string text = node.child_value();
    // For an unsigned type from_chars takes no sign, space or prefix, and the end test rejects
    // trailing text. "42" passes, while "42a", "-1", "" and a value beyond unsigned long long
    // fail.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

namespace {

enum class ListedImage { TheFile, Another, Unusable };

// Whether a listed image is the file at wantedPath: by its device and inode where the listing
// gives them (under any name; without the file's own identity, none is it), by its path where it
// does not. A damaged identity makes the listing unusable.
ListedImage listedImage(pugi::xml_node image, const std::string& wantedPath,
                        const std::optional<std::pair<dev_t, ino_t>>& identity) {
    // Either identity key switches to identity mode. Both must then be integers or the listing is
    // Unusable, as with an image-device but no image-inode. Without the file's own identity, such
    // an image is never TheFile. The path is compared only when the listing gives neither key.
    const pugi::xml_node deviceNode = plistValue(image, "image-device");
    const pugi::xml_node inodeNode = plistValue(image, "image-inode");
    if (deviceNode || inodeNode) {
        unsigned long long listedDevice = 0;
        unsigned long long listedInode = 0;
        if (!plistUnsigned(deviceNode, listedDevice) || !plistUnsigned(inodeNode, listedInode))
            return ListedImage::Unusable;
        const bool same = identity && listedDevice == static_cast<unsigned long long>(identity->first) &&
                          listedInode == static_cast<unsigned long long>(identity->second);
        return same ? ListedImage::TheFile : ListedImage::Another;
    }
    const pugi::xml_node path = plistValue(image, "image-path");
    return isElement(path, "string") && standardizedPath(path.child_value()) == wantedPath ? ListedImage::TheFile
                                                                                           : ListedImage::Another;
}

}  // namespace

// Gathers the mount points of every listed image that is the file, from every entity with a
// mount-point string. The identity is always given here, so the file is found under any listed
// name. An unusable image, or a matching one without a system-entities array, fails the whole call
// and leaves mountPoints untouched. Success with an empty vector means the listing shows no mount
// of the file.
bool ZORUtils::mountPointsFromInfo(const std::string& listing, const std::string& imagePath, dev_t device, ino_t inode,
                                   std::vector<std::string>& mountPoints) {
    pugi::xml_document document;
    const pugi::xml_node images = infoImages(document, listing);
    if (!images) return false;
    const std::string wanted = standardizedPath(imagePath);
    const std::optional<std::pair<dev_t, ino_t>> identity = std::make_pair(device, inode);
    std::vector<std::string> found;
    for (pugi::xml_node image : images.children()) {
        if (!isElement(image, "dict")) continue;
        const ListedImage match = listedImage(image, wanted, identity);
        if (match == ListedImage::Unusable) return false;
        if (match == ListedImage::Another) continue;
        const pugi::xml_node entities = plistValue(image, "system-entities");
        if (!isElement(entities, "array")) return false;
        for (pugi::xml_node entity : entities.children()) {
            if (!isElement(entity, "dict")) continue;
            const pugi::xml_node point = plistValue(entity, "mount-point");
            if (isElement(point, "string")) found.push_back(point.child_value());
        }
    }
    mountPoints = std::move(found);
    return true;
}

// Stops at the first matching image and its first mount point. The identity comes from stat, so an
// unstatable file can match only a listing without identity keys. True with mountPoint unchanged
// means no mount point was listed for it; mountDmg passes an empty string and tests it.
bool ZORUtils::mountPointFromInfo(const std::string& listing, const std::string& imagePath, std::string& mountPoint) {
    pugi::xml_document document;
    const pugi::xml_node images = infoImages(document, listing);
    if (!images) return false;
    const std::string wanted = standardizedPath(imagePath);
    std::optional<std::pair<dev_t, ino_t>> identity;
    struct stat st {};
    if (stat(imagePath.c_str(), &st) == 0) identity = std::make_pair(st.st_dev, st.st_ino);
    for (pugi::xml_node image : images.children()) {
        if (!isElement(image, "dict")) continue;
        const ListedImage match = listedImage(image, wanted, identity);
        if (match == ListedImage::Unusable) return false;
        if (match == ListedImage::Another) continue;
        pugi::xml_node entities = plistValue(image, "system-entities");
        if (!isElement(entities, "array")) return false;
        for (pugi::xml_node entity : entities.children()) {
            if (!isElement(entity, "dict")) continue;
            pugi::xml_node point = plistValue(entity, "mount-point");
            if (isElement(point, "string")) {
                mountPoint = point.child_value();
                break;
            }
        }
        break;
    }
    return true;
}

// The dictionary made here is destroyed in the destructor.
ZORUtils::ZORUtils() : logger(std::make_unique<zezu::Logger>("ZOR", "", "Download", "ZOR", "ZORUtils")) {
    zdictCreate(&dictionary);
}

ZORUtils::~ZORUtils() { zdictDestroy(&dictionary); }

bool ZORUtils::loadDictionary() {
    const auto preferences = platform::makeEnvironmentUserLanguages();
    return loadDictionary(*preferences);
}

bool ZORUtils::loadDictionary(const platform::UserLanguages& preferences) {
    // The list ends in nullptr for selectBestLocale. Its first entry is taken only when the call
    // reports at least one match; otherwise en_US is used.
    std::vector<const char*> locales(std::begin(kAvailableLocales), std::end(kAvailableLocales));
    locales.push_back(nullptr);
    const int matches = selectBestLocale(locales.data(), getUserLocale(preferences));
    const std::string locale = matches >= 1 ? locales.front() : kEnglishLocale;

    const auto resources = platform::bundleResourcesFolder();
    std::string path = resources ? dictionaryPath(*resources, locale) : std::string();
    // A missing dictionary for the chosen locale falls back to en_US. With no resources folder
    // both paths are empty and loading fails.
    if (path.empty() || !isRegularFile(path)) {
        logger->log(zezu::WARN, "", "", "Error finding locale language dictionary file. Defaulting to english.");
        logger->log(zezu::DEBUG, "", "", "Searching for en_US locale dictionary.");
        path = resources ? dictionaryPath(*resources, kEnglishLocale) : std::string();
        if (path.empty() || !isRegularFile(path)) {
            logger->log(zezu::INFO, "", "", "Error finding english dictionary file.");
            return false;
        }
    }
    try {
        std::ifstream in(path, std::ios::binary);
        // An open failure is thrown, so it and anything zdictLoad throws end in the same log line
        // and false.
        if (!in) throw std::ios_base::failure("open");
        zdictLoad(&dictionary, in);
    } catch (...) {
        logger->log(zezu::ERROR, "", "", "Error opening locale language dictionary file.");
        return false;
    }
    logger->log(zezu::DEBUG, "", "", "Dictionary reading successful.");
    return true;
}

void ZORUtils::getLocalizedString(const std::string& key, std::string& text) const {
    quirra_private::ZString* found = nullptr;
    // The lookup only reads the dictionary; the flat interface has no const handle.
    zdictLookup(&found, const_cast<ZDictHandle>(&dictionary), key.c_str(), nullptr);
    // A lookup that leaves no string gives empty text through toUTF8; the string found is
    // destroyed here once converted.
    text = toUTF8(&found);
    zstrDestroy(&found);
}

std::string ZORUtils::toUTF8(ZStringHandle string) {
    // A null handle, or a null string behind it, gives an empty string.
    if (string == nullptr || *string == nullptr) return std::string();
    return quirra_private::encodeUtf8((*string)->data(), (*string)->length());
}

// Replaces the first span from "@#name" through the next "@#", both markers included. For "Hi
// @#user@#!" with name "user" and value "Ann", begin is 3 and end is 9, giving "Hi Ann!". With no
// opening or closing marker, the text comes back unchanged.
std::string ZORUtils::replacePlaceholder(const std::string& text, const std::string& value, const std::string& name) {
    const std::string marker = "@#" + name;
    const size_t begin = text.find(marker);
    if (begin == std::string::npos) return text;
    const size_t end = text.find("@#", begin + 1);
    if (end == std::string::npos) return text;
    std::string result = text;
    result.replace(begin, end + 2 - begin, value);
    return result;
}

namespace {

// A file name's base and extension as uniqueFileName numbers them; a leading dot starts a hidden
// name, not an extension.
std::pair<std::string, std::string> splitFileName(const std::string& fileName) {
    // Splits at the last dot: "a.tar.gz" gives "a.tar" and ".gz", while ".profile" and "readme"
    // have no extension.
    const size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {fileName, std::string()};
    return {fileName.substr(0, dot), fileName.substr(dot)};
}

}  // namespace

// True for the name itself, or for base(N)extension with N a positive decimal without leading
// zeros. For "Setup.dmg", "Setup(2).dmg" matches, but "Setup(02).dmg" does not. Nor does
// "Setup().dmg": its 11 characters are no more than prefix 6 plus suffix 5, so number is never
// empty when indexed.
bool ZORUtils::isUniqueFileNameOf(const std::string& fileName, const std::string& candidate) {
    if (candidate == fileName) return true;
    const auto [base, extension] = splitFileName(fileName);
    const size_t prefix = base.size() + 1;
    const size_t suffix = extension.size() + 1;
    if (candidate.size() <= prefix + suffix || candidate.compare(0, base.size(), base) != 0 ||
        candidate[base.size()] != '(' || candidate.compare(candidate.size() - suffix, suffix, ")" + extension) != 0)
        return false;
    const std::string number = candidate.substr(prefix, candidate.size() - prefix - suffix);
    return number[0] != '0' && number.find_first_not_of("0123456789") == std::string::npos;
}

// Tries the name, then base(1)ext, base(2)ext and so on, until no entry exists; lstat counts a
// dangling link as taken. Always true, with fileName set to the free bare name.
bool ZORUtils::uniqueFileName(const std::string& folder, std::string& fileName) {
    auto exists = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    };
    const auto [base, extension] = splitFileName(fileName);
    std::string candidate = folder + "/" + fileName;
    for (unsigned long n = 1; exists(candidate); ++n) {
        candidate = folder + "/" + base + "(" + std::to_string(n) + ")" + extension;
    }
    fileName = candidate.substr(candidate.find_last_of('/') + 1);
    return true;
}

// The hook is copied under the lock and called without it, so a slow hook never holds up
// setScreenResolutionHook. With no hook set, the result is false.
bool ZORUtils::getScreenResolution(int& x, int& y) {
    ScreenResolutionHook hook;
    {
        ScreenResolutionSource& source = screenResolutionSource();
        ZEZUUtils::ScopedCriticalSection hold(source.lock);
        hook = source.hook;
    }
    if (!hook) return false;
    double horizontal = 0;
    double vertical = 0;
    if (!hook(horizontal, vertical)) return false;
    // The open range from INT_MIN - 1 to INT_MAX + 1 keeps truncation within int. 2147483647.5
    // gives 2147483647, while NaN, infinities and 2147483648.0 are refused.
    auto fits = [](double value) {
        return std::isfinite(value) && value > static_cast<double>(std::numeric_limits<int>::min()) - 1 &&
               value < static_cast<double>(std::numeric_limits<int>::max()) + 1;
    };
    if (!fits(horizontal) || !fits(vertical)) return false;
    x = static_cast<int>(horizontal);
    y = static_cast<int>(vertical);
    return true;
}

void ZORUtils::setScreenResolutionHook(ScreenResolutionHook hook) {
    ScreenResolutionSource& source = screenResolutionSource();
    ZEZUUtils::ScopedCriticalSection hold(source.lock);
    source.hook = std::move(hook);
}

void ZORUtils::openURL(const std::string& url) { platform::openInDefaultBrowser(url); }

namespace {

// One run of the disk-image tool, bounded by its step's deadline: a tool that waits on a mount
// whose server hangs never holds the run for ever.
struct ToolRun {
    // Together, ran, timedOut and started decide which reason toolReason gives and which status
    // toolStatus keeps.
    bool ran = false;
    bool timedOut = false;
    bool started = true;  // false when the step had no time left for it
    int status = -1;
    std::string text;  // what it wrote on the stream asked for
};

// The tool leads a process group of its own, so that the deadline also ends a mount or
// fusermount it started; a squashfuse that daemonised has left the group and stays.
ToolRun runDiskImageTool(const std::vector<std::string>& arguments, bool captureOutput, DiskImageStep& step) {
    ToolRun run;
    // The remainder is rounded up to whole milliseconds, so 0.3 ms left still gives a 1 ms run. An
    // earlier timeout of the step, or no time left, marks the step timed out and starts nothing.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(step.deadline - std::chrono::steady_clock::now());
    if (step.timedOut || left.count() <= 0) {
        step.timedOut = true;
        run.timedOut = true;
        run.started = false;
        return run;
    }
    const std::string tool = platform::diskImageToolPath();
    platform::ProcessOptions options;
    options.ownProcessGroup = true;
    // captureOutput keeps the output stream, which the listings need; otherwise the error stream
    // is kept for toolReason.
    run.ran =
        captureOutput
            ? platform::runProcessCapturingOutput(tool, arguments, run.text, run.status, left, run.timedOut, options)
            : platform::runProcessCapturingErrors(tool, arguments, run.text, run.status, left, run.timedOut, options);
    // The timeout stays on the step, so every later run in it is skipped.
    if (run.timedOut) step.timedOut = true;
    return run;
}

std::string limitText() {
    const auto limit = std::chrono::duration_cast<std::chrono::duration<double>>(platform::diskImageToolTimeLimit());
    char seconds[32];
    // %g drops trailing zeros: a 30 s limit prints "30" and 2500 ms prints "2.5".
    std::snprintf(seconds, sizeof seconds, "%g", limit.count());
    return seconds;
}

// What the tool said on its standard error, as one line; its exit status when it said nothing.
std::string toolReason(const ToolRun& run) {
    // The not-started case comes first because it has timedOut set as well.
    if (run.timedOut && !run.started) return "the runs of the disk-image tool did not end within " + limitText() + " s";
    if (run.timedOut) return "the disk-image tool did not end within " + limitText() + " s and was stopped";
    if (!run.ran) return "the disk-image tool could not be run";
    std::string text = run.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text.empty() ? "the disk-image tool ended with status " + std::to_string(run.status) : text;
}

// The status the step keeps of a failed run: as the process launcher gives it, SIGKILL's for a
// run stopped at the deadline, -1 for one that never ran.
int toolStatus(const ToolRun& run) {
    if (run.ran) return run.status;
    // 128 + SIGKILL is 137, the status DiskImageStep documents for a run stopped at the deadline.
    return run.timedOut && run.started ? 128 + SIGKILL : -1;
}

void recordFailure(const ToolRun& run, DiskImageStep& step) {
    step.reason = toolReason(run);
    step.status = toolStatus(run);
}

}  // namespace

// A fresh step, so this listing gets the full time limit to itself; only the reason is passed
// back.
bool ZORUtils::listDiskImages(std::string& listing, std::string* reason) {
    DiskImageStep step;
    if (listDiskImages(listing, step)) return true;
    if (reason) *reason = step.reason;
    return false;
}

bool ZORUtils::listDiskImages(std::string& listing, DiskImageStep& step) {
    const ToolRun run = runDiskImageTool({"info", "-plist"}, true, step);
    // The listing is taken only from a zero exit; anything else records the failure on the step.
    if (run.ran && run.status == 0) {
        listing = run.text;
        return true;
    }
    recordFailure(run, step);
    return false;
}

bool ZORUtils::mountDmg(const std::string& imagePath, const std::string& mountRoot, std::string& mountPoint,
                        std::string* reason) {
    DiskImageStep step;
    if (mountDmg(imagePath, mountRoot, mountPoint, step)) return true;
    if (reason) *reason = step.reason;
    return false;
}

// Within one step: an attach at mountRoot, then after a failed attach a listing to find where the
// file is attached already. Each run gets only the time the step has left.
bool ZORUtils::mountDmg(const std::string& imagePath, const std::string& mountRoot, std::string& mountPoint,
                        DiskImageStep& step) {
    // A run stopped at the deadline already failed the step, with its reason.
    if (step.timedOut) return false;
    const std::string tool = platform::diskImageToolPath();
    struct stat st {};
    // A missing tool, or a directory at its path, fails before any run, with status -1.
    if (stat(tool.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        step.reason = "no disk-image tool at " + tool;
        step.status = -1;
        return false;
    }

    // Read-only and at exactly mountRoot, so on success the mount point is the requested root
    // itself.
    const ToolRun attached = runDiskImageTool({"attach", imagePath, "-noverify", "-noautoopen", "-nobrowse",
                                               "-noautofsck", "-readonly", "-quiet", "-mountpoint", mountRoot},
                                              false, step);
    if (attached.ran && attached.status == 0) {
        mountPoint = mountRoot;
        return !mountPoint.empty();
    }
    recordFailure(attached, step);
    // The image may be attached already: find where; the attach's failure stays the step's.
    mountPoint.clear();
    const ToolRun listed = runDiskImageTool({"info", "-plist"}, true, step);
    if (!listed.ran || listed.status != 0) return false;
    const std::string& listing = listed.text;
    std::string found;
    // True with the file's current mount point when it was attached already, possibly somewhere
    // other than mountRoot. False when the listing is unusable or shows no mount for it.
    if (!mountPointFromInfo(listing, imagePath, found)) return false;
    mountPoint = found;
    return !mountPoint.empty();
}

bool ZORUtils::detachDmg(const std::string& mountPoint, std::string& reason) {
    if (mountPoint.empty()) {
        reason = "no mount point";
        return false;
    }
    // A step of its own, so the detach has the full limit whatever the attach used.
    DiskImageStep step;
    const ToolRun run = runDiskImageTool({"detach", mountPoint, "-quiet"}, false, step);
    if (run.ran && run.status == 0) return true;
    reason = toolReason(run);
    return false;
}
