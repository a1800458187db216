// The telemetry manager: endpoints, descriptors and events, the eventList document, the POST.
#include "telemetry/DEZManager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "foundation/utils/FileUtils.h"
#include "foundation/utils/FolderLookup.h"
#include "foundation/utils/HTTPConnector.h"
#include "foundation/utils/StringUtils.h"
#include "foundation/utils/TextEncoding.h"
#include "foundation/utils/XMLParser.h"
#include "platform/ConsoleUserFiles.h"
#include "platform/UserFolders.h"
#include "telemetry/AsynchEventProcessor.h"
#include "telemetry/ClientAppDescriptor.h"
#include "telemetry/DEZUtilities.h"
#include "telemetry/TelemetryLog.h"
#include "telemetry/TestSeams.h"

namespace DEZFramework {
namespace {

platform::Mutex instanceLock;  // the process-wide creation lock, there from program start
// Set once by getInstance under instanceLock and read without the lock on the fast path; shutDown
// stores nullptr back, so a later getInstance builds a new manager.
std::atomic<DEZManager*> instance{nullptr};
// Read again by every POST in sendRawXMLToDEZ, so a new value from testing::setRequestTimeout
// applies from the next send on.
std::atomic<int32_t> requestTimeout{30};

// PathType codes: the console user's Application Support + "/Zarvo", and + "/Zarvo/ZEZU".
constexpr int kZarvoFolder = 19;
constexpr int kZezuFolder = 22;
constexpr const char* kWorkflowIdFileName = "temp_zor_wid";
// The fallback id below is exactly this long, so whichever id gets written reads back whole
// through workflowIdOf.
constexpr std::size_t kWorkflowIdLength = 38;
constexpr const char* kDefaultWorkflowId = "{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";
constexpr const char* kServicePath = "/hsmessaging/rest";

struct Endpoint {
    const char* host;
    const char* path;
};

// Codes 4 and 6 share one endpoint, 3 and 5 differ from their host's usual path only by a query,
// and any code outside 1 to 6 falls to the default host.
Endpoint endpointOf(DEZ_Environment environment) {
    switch (environment) {
        case 1: return {"dev.events.zarvo.example", kServicePath};
        case 2: return {"qa.events.zarvo.example", kServicePath};
        case 3: return {"qa.events.zarvo.example", "/hsmessaging/rest?env=qa2"};
        case 4:
        case 6: return {"stage.events.zarvo.example", kServicePath};
        case 5: return {"stage.events.zarvo.example", "/hsmessaging/rest?env=PR-Prod"};
        default: return {"events.zarvo.example", kServicePath};
    }
}

// When the conversion fails the bytes are kept as given, so a credential is never dropped, only
// left unconverted.
std::string nativeToUTF8(const char* text) {
    std::string utf8;
    if (!::StringUtils::NativeToUTF8(text, utf8)) {
        utf8 = text;
    }
    return utf8;
}

// The id that stands for the workflow-id file while a root run acting for another user finds
// that file (or a folder on its way) refused: one id for the run's events rather than a new one
// each send, kept only as long as the refusal lasts.
platform::Mutex refusedFileIdMutex;
std::string refusedFileId GUARDED_BY(refusedFileIdMutex);

// One folder of the workflow-id path, made when missing with the owner of its parent and
// mode 0755: it also holds the settings store, so nobody else may write in it. In another
// user's home (a root run acting for them) it is made and judged as ConsoleUserFiles does, and
// why says what was refused.
bool ensureFolder(int pathType, std::string& folder, std::string& why) {
    // When the folder's path cannot be had, the console-user lookup runs only to explain why: its
    // own reason is kept when it fails, and the generic message replaces it when it succeeds or
    // gives none.
    if (!ZEZUUtils::FileUtils::GetDirectoryPath(pathType, folder)) {
        std::string support;
        if (ZEZUUtils::folders::consoleUserFolder("Library/Application Support", support, &why) || why.empty())
            why = "the console user's Application Support folder cannot be had";
        return false;
    }
    // guarding yields a guard only for a folder in another user's home; that branch returns the
    // guard's verdict and never reaches the plain creation below.
    if (const auto files = platform::ConsoleUserFiles::guarding(folder)) {
        return files->makeFolder(folder, 0755, true, why);
    }
    if (!ZEZUUtils::FileUtils::PathExists(folder)) {
        // Only a folder made here is set to 0755, overriding the umask; an existing folder keeps
        // its mode, and a failed chmod does not count as failure.
        if (!ZEZUUtils::FileUtils::CreateDirectoryAtPath(folder, true)) {
            return false;
        }
        ::chmod(folder.c_str(), 0755);
    }
    return true;
}

// Zarvo is ensured before ZEZU and the chain stops at the first failure, leaving that step's
// reason in why; an empty return tells every caller that no file can be used.
std::string workflowIdFilePath(std::string& why) {
    std::string zarvo;
    std::string zezu;
    if (!ensureFolder(kZarvoFolder, zarvo, why) || !ensureFolder(kZezuFolder, zezu, why) ||
        !ZEZUUtils::FileUtils::AppendPath(zezu, kWorkflowIdFileName)) {
        return {};
    }
    return zezu;
}

// The id a file's text gives: its first 38 characters as they are, whatever their form, but
// only when they are text an event can carry; control characters (the zeros of a sparse file)
// or a character cut in two make the file one that cannot be read, as a short one.
std::optional<std::string> workflowIdOf(const std::string& content) {
    // Only the first 38 characters count, so a trailing newline after a valid id is ignored, while
    // a 37-character file is unreadable and gets replaced.
    if (content.size() < kWorkflowIdLength) {
        return std::nullopt;
    }
    std::string id = content.substr(0, kWorkflowIdLength);
    // The check runs on the cut piece, so a multi-byte character straddling position 38 rejects
    // the file even when the whole content is valid UTF-8.
    if (!ZEZUUtils::text::isValidUtf8(id)) {
        return std::nullopt;
    }
    for (const unsigned char c : id) {
        if (c < 0x20 || c == 0x7F) {
            return std::nullopt;
        }
    }
    return id;
}

std::string newWorkflowId() {
    std::string guid;
    return ::StringUtils::GUIDString(guid) && !guid.empty() ? "{" + guid + "}" : std::string(kDefaultWorkflowId);
}

std::string rememberRefusedFileId(const std::string& fresh) {
    platform::MutexLock hold(refusedFileIdMutex);
    // Only the first refused call's id is kept and later fresh ids are dropped, so every event
    // sent during one refusal carries the same id.
    if (refusedFileId.empty()) {
        refusedFileId = fresh;
    }
    return refusedFileId;
}

void forgetRefusedFileId() {
    platform::MutexLock hold(refusedFileIdMutex);
    refusedFileId.clear();
}

// A root run acting for another user: the file is read and written only as that user could,
// and what cannot be is refused, not followed.
std::string fetchWorkflowIdAsConsoleUser(const platform::ConsoleUserFiles& files, void* logger) {
    std::string why;
    const std::string filePath = workflowIdFilePath(why);
    std::string content;
    if (!filePath.empty() && ZEZUUtils::FileUtils::LoadContentOfFileAtPath(filePath, content)) {
        if (std::optional<std::string> id = workflowIdOf(content)) {
            forgetRefusedFileId();
            return *id;
        }
    }
    // Reached when the path, the read or the content fails; with an empty path the write is
    // skipped and why keeps the folder reason, otherwise writeFile supplies it.
    const std::string fresh = newWorkflowId();
    if (!filePath.empty() && files.writeFile(filePath, fresh, why)) {
        forgetRefusedFileId();
        return fresh;
    }
    const std::string id = rememberRefusedFileId(fresh);
    dezLog(logger, zezu::WARN, "The workflow-id file cannot be used (%s); the id %s is kept in memory instead",
           why.c_str(), id.c_str());
    return id;
}

}  // namespace

DEZManager* DEZManager::getInstance() {
    // Lock-free fast path; the second check under instanceLock keeps two first callers from both
    // building a manager.
    DEZManager* existing = instance.load();
    if (existing) {
        return existing;
    }
    platform::MutexLock hold(instanceLock);
    if (!instance.load()) {
        instance.store(new DEZManager());
    }
    return instance.load();
}

int DEZManager::shutDown() {
    // Returns without locking when no manager exists, so a second shutDown has nothing to do.
    if (!instance.load()) {
        return 0;
    }
    platform::MutexLock hold(instanceLock);
    // The sender goes first: its thread still sends events that belong to the manager.
    AsynchEventProcessor::finalize();
    // instanceLock stays held across finalize and delete, so a getInstance that reaches the slow
    // path waits rather than building a second manager during teardown.
    delete instance.load();
    instance.store(nullptr);
    forgetRefusedFileId();
    return 0;
}

DEZManager::~DEZManager() {
    pendingEvents.locked([](auto& map) { map.clear(); });
    sentEvents.locked([](auto& map) { map.clear(); });
}

int32_t DEZManager::requestTimeoutSeconds() { return requestTimeout.load(); }

void testing::setRequestTimeout(int32_t seconds) { requestTimeout.store(seconds); }

std::string DEZManager::getBaseURL() {
    platform::MutexLock hold(settingsMutex);
    return baseURL;
}

std::string DEZManager::getPath() {
    platform::MutexLock hold(settingsMutex);
    return path;
}

// The logger is stored first so that the sender thread, given the same logger below, and every
// later log line use it.
int DEZManager::init(void* newLogger, DEZ_Environment environment, const char* userName, const char* password) {
    logger.store(newLogger);
    const Endpoint endpoint = endpointOf(environment);
    const char* override = std::getenv(kEventServiceUrlVariable);
    {
        platform::MutexLock hold(settingsMutex);
        // A non-empty override replaces only the base; an empty one is ignored, and the path still
        // comes from the environment code, e.g. code 3 keeps /hsmessaging/rest?env=qa2.
        baseURL = override && *override ? override : std::string("https://") + endpoint.host;
        path = endpoint.path;
    }
    setProxyAuthentication(userName, password);
    AsynchEventProcessor::getInstance()->setLogger(newLogger);
    return 0;
}

int DEZManager::setProxyAuthentication(const char* userName, const char* password) {
    platform::MutexLock hold(settingsMutex);
    // Each value is replaced on its own: a null leaves the earlier value, while an empty string
    // clears it.
    if (userName) {
        proxyUserName = nativeToUTF8(userName);
    }
    if (password) {
        proxyPassword = nativeToUTF8(password);
    }
    return 0;
}

int DEZManager::dezCreateCAD(const char** cadGuid, const char* clientAppName, const char* clientAppVersion,
                             const char* dezPrefix) {
    // Codes: -3 for a null argument, -6 when the descriptor XML cannot be built, -2 when no GUID
    // can be made, 0 otherwise.
    if (!cadGuid || !clientAppName || !clientAppVersion || !dezPrefix) {
        return -3;
    }
    ClientAppDescriptor descriptor;
    descriptor.clientAppName = clientAppName;
    descriptor.clientAppVersion = clientAppVersion;
    descriptor.dezPrefix = dezPrefix;
    std::string xml;
    if (!descriptor.toXMLString(xml)) {
        dezLog(logger.load(), zezu::ERROR, "Error contructing CAD xml");
        return -6;
    }
    // Joined with dots: prefix ab, name App, version 1.0 give ab.App.1.0, stamped as eventSource
    // on every event sent under this descriptor.
    const std::string eventSource = std::string(dezPrefix) + "." + clientAppName + "." + clientAppVersion;
    std::string guid;
    if (!getGUIDString(guid)) {
        return -2;
    }
    cadMap.insert(guid, {xml, eventSource});
    // The caller gets the map's own copy of the GUID, not the local string that dies on return;
    // nullptr if the entry is not found after the insert.
    cadMap.locked([&](auto& map) {
        const auto found = map.find(guid);
        *cadGuid = found == map.end() ? nullptr : found->first.c_str();
        return 0;
    });
    return 0;
}

int DEZManager::createEvent(const char** eventGuid, const char* eventCode, const char* eventSubCode,
                            const char* userGuid, const char* reqActionCode, const char* userTID, const char* blob) {
    if (!eventGuid || !eventCode || !eventSubCode) {
        return -3;
    }
    std::string guid;
    if (!getGUIDString(guid)) {
        return -2;
    }
    auto record = std::make_unique<EventRecord>();
    record->event = std::make_unique<HostedServicesEvent>();
    HostedServicesEvent& event = *record->event;
    event.eventGuid = guid;
    event.eventCode = eventCode;
    event.eventSubCode = eventSubCode;
    event.userGuid = userGuid ? userGuid : "";
    event.eventReqActionCode = reqActionCode ? reqActionCode : "";
    event.userTID = userTID ? userTID : "";
    event.blob = blob ? blob : "";
    record->data = std::make_unique<DEZData>();
    record->data->event = record->event.get();
    record->guid = std::make_unique<char[]>(guid.size() + 1);
    copyStr(record->guid.get(), guid.size() + 1, guid.c_str());
    // The key is the heap buffer's address, which stays put when the record moves into the map, so
    // the caller's pointer lives as long as the record.
    const char* key = record->guid.get();
    *eventGuid = key;
    dezLog(logger.load(), zezu::INFO, "Event Guid generated is: '%s'", key);
    pendingEvents.insert(key, std::move(record));
    return 0;
}

DEZData* DEZManager::findData(EventMap& map, const char* eventGuid) {
    return map.locked([eventGuid](auto& entries) -> DEZData* {
        const auto found = entries.find(eventGuid);
        return found == entries.end() ? nullptr : found->second->data.get();
    });
}

// The two maps are locked one after the other, never together; true only when the record was found
// and the insert into to succeeded.
bool DEZManager::moveEvent(EventMap& from, EventMap& to, const char* eventGuid) {
    std::unique_ptr<EventRecord> record = from.locked([eventGuid](auto& entries) {
        std::unique_ptr<EventRecord> taken;
        const auto found = entries.find(eventGuid);
        if (found != entries.end()) {
            taken = std::move(found->second);
            entries.erase(found);
        }
        return taken;
    });
    return record && to.insert(eventGuid, std::move(record));
}

int DEZManager::addPropertyToEvent(const char* eventGuid, const char* name, const char* value) {
    // Only pending events take properties; once an event has moved to sentEvents this returns -7.
    DEZData* data = findData(pendingEvents, eventGuid);
    if (!data) {
        dezLog(logger.load(), zezu::INFO, "There is no event with eventguid '%s'", eventGuid ? eventGuid : "");
        return -7;
    }
    data->event->setEventAttribute(name, value);
    return 0;
}

int DEZManager::sendEvent(const char* cadGuid, const char* eventGuid, Event_SendMode mode) {
    if (!eventGuid) {
        return -3;
    }
    DEZData* data = findData(pendingEvents, eventGuid);
    if (!data) {
        dezLog(logger.load(), zezu::ERROR, "Invalid Event to be send. There is no event with GUID: '%s'", eventGuid);
        return -7;
    }
    // A null CAD GUID becomes an empty one, which no descriptor has, so an immediate send then
    // returns -8.
    data->cadGuid = cadGuid ? cadGuid : "";
    if (mode == 2) {
        // Out of the pending set before the thread can see it, so no caller still changes it.
        moveEvent(pendingEvents, sentEvents, eventGuid);
        if (!AsynchEventProcessor::getInstance()->addEvent(data)) {
            // A refused hand-off puts the event back among the pending ones, so the caller may
            // change or resend it.
            moveEvent(sentEvents, pendingEvents, eventGuid);
            return -1;
        }
        return 0;
    }
    const int result = sendEvent(data);
    // -8 leaves the event pending and unflagged, so it can be sent again under a valid descriptor.
    if (result == -8) {
        return -8;
    }
    data->setIsEventSent(true);
    // Any other failure, such as -5 on a timeout, flags the event as sent yet leaves it pending;
    // only 0 moves it to sentEvents.
    if (result < 0) {
        return result;
    }
    moveEvent(pendingEvents, sentEvents, eventGuid);
    return result;
}

int DEZManager::sendEvent(DEZData* data) {
    if (!data || !data->event) {
        return -3;
    }
    // The event source is copied out under cadMap's lock; a missing descriptor returns -8 before
    // the event is touched.
    const std::optional<std::string> eventSource = cadMap.locked([data](auto& map) -> std::optional<std::string> {
        const auto found = map.find(data->cadGuid);
        if (found == map.end()) {
            return std::nullopt;
        }
        return found->second.second;
    });
    if (!eventSource) {
        return -8;
    }
    HostedServicesEvent& event = *data->event;
    std::string now;
    getCurrentTimeStr(now);
    event.eventDts = now;
    event.eventSource = *eventSource;
    event.setEventAttribute("TimeStamp", now.c_str());
    // A caller-set zorWorkflowID is kept; otherwise the file-based id is added, and an empty one
    // is left out.
    if (!event.IsEventParamPresent("zorWorkflowID")) {
        const std::string workflowId = fetchWorkflowID(logger.load());
        if (!workflowId.empty()) {
            event.setEventAttribute("zorWorkflowID", workflowId.c_str());
        }
    }

    std::string eventXml;
    std::string document;
    ZEZUUtils::XMLParser eventParser;
    ZEZUUtils::XMLParser listParser;
    void* eventRoot = nullptr;
    void* listRoot = nullptr;
    // The event is serialized, parsed back and its root grafted under a new eventList root, so the
    // body is an eventList holding exactly this event; any failing step gives -6.
    if (!event.toXMLString(eventXml) || !eventParser.initWithXMLString(eventXml) ||
        !eventParser.getRootNode(eventRoot) || !listParser.initWithXMLString("<eventList/>") ||
        !listParser.getRootNode(listRoot) || !listParser.addChildToNode(eventRoot, listRoot) ||
        !listParser.getXMLString(document)) {
        dezLog(logger.load(), zezu::ERROR, "Error contructing raw xml to post to dez");
        return -6;
    }
    const int result = sendRawXMLToDEZ(document);
    // sendStatus records 1 for success and the negative code otherwise.
    data->sendStatus = result == 0 ? 1 : result;
    return result;
}

int DEZManager::sendRawXMLToDEZ(const std::string& xml) {
    ZEZUUtils::HTTPConnector connector;
    ZEZUUtils::HTTPRequest request;
    {
        // Settings are copied under the lock and it is released before the network call, so init
        // and setProxyAuthentication never wait for a POST.
        platform::MutexLock hold(settingsMutex);
        // Its complaint about an empty user name goes to the process-wide hooks: no logger yet.
        connector.setProxyCredentials(proxyUserName, proxyPassword);
        request.baseURL = baseURL;
        request.path = path;
    }
    request.method = "POST";
    request.body = xml;
    request.timeout = requestTimeout.load();
    void* log = logger.load();
    connector.setLogger(log);
    dezLog(log, zezu::TRACE, "http Request message is : %s", xml.c_str());
    std::map<std::string, std::string> responseFields;
    std::string responseBody;
    const int32_t code = connector.sendHTTPRequest(request, &responseFields, responseBody);
    if (code == flat(ZEZUUtils::HTTPResult::Done)) {
        dezLog(log, zezu::DEBUG, "Events sent successfully");
        return 0;
    }
    dezLog(log, zezu::ERROR, "SendEvent failed. HTTPConnectorResponse is : %d", code);
    // A timeout gives -5 and a proxy authentication demand -9; every other code, including one
    // httpResultFromFlat cannot map, gives -1.
    const std::optional<ZEZUUtils::HTTPResult> result = ZEZUUtils::httpResultFromFlat(code);
    return result == ZEZUUtils::HTTPResult::TimedOut                      ? -5
           : result == ZEZUUtils::HTTPResult::ProxyAuthenticationRequired ? -9
                                                                          : -1;
}

bool isFilePresent(const std::string& filePath) { return ZEZUUtils::FileUtils::PathExists(filePath); }

std::string getWorkflowIDfilePath() {
    std::string why;
    return workflowIdFilePath(why);
}

std::string fetchWorkflowID(void* logger) {
    // The guarded route is taken only when a console user exists and guarding yields a guard for
    // their home; otherwise the file is used directly.
    if (const std::optional<platform::UserAccount> user = platform::consoleUser()) {
        if (const auto files = platform::ConsoleUserFiles::guarding(user->home)) {
            return fetchWorkflowIdAsConsoleUser(*files, logger);
        }
    }
    const std::string filePath = getWorkflowIDfilePath();
    std::string content;
    if (!filePath.empty() && isFilePresent(filePath) &&
        ZEZUUtils::FileUtils::LoadContentOfFileAtPath(filePath, content)) {
        if (std::optional<std::string> id = workflowIdOf(content)) {
            return *id;
        }
    }
    // On this route nothing remembers the id: while the file cannot be written, each call makes a
    // different new id.
    const std::string id = newWorkflowId();
    if (!filePath.empty()) {
        ZEZUUtils::FileUtils::CreateFileWithContentAtPath(filePath, id);  // a failed write still sends the id
    }
    return id;
}

}  // namespace DEZFramework
