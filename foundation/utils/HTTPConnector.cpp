// HTTPConnector on the platform HTTP transfer: attempts, proxy and server retries, result codes.
#include "foundation/utils/HTTPConnector.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "foundation/utils/StringUtils.h"
#include "foundation/utils/UtilsLogging.h"
#include "platform/HttpTransfer.h"
#include "platform/Url.h"

namespace ZEZUUtils {
namespace {

// Tag that every log line of this file carries as its class name.
constexpr const char* kClassName = "HTTPConnector";
// Registry keys are this prefix followed by the current cancel GUID, so a caller of
// sendCancelMessage must pass the same prefixed name that performRequestOnRunLoop builds.
constexpr const char* kCancelPortPrefix = "Cancel Port";
// Only the first this-many fields of an answer, in answer order, are copied into the caller's
// header map.
constexpr std::size_t kMaximumHeaderFields = 20;

// The attempts waiting now, by cancel endpoint name. Cancels run under the lock, and an
// attempt leaves the registry before its transfer goes, so a cancel never meets a dead one.
platform::Mutex registryMutex;
// Created on first use as a function-local static. The REQUIRES annotation lets thread-safety
// analysis demand registryMutex at every call. The map holds plain pointers and owns none of the
// transfers.
std::map<std::string, platform::HttpTransfer*>& registry() REQUIRES(registryMutex) {
    static std::map<std::string, platform::HttpTransfer*> waiting;
    return waiting;
}

// Holds one registry entry for exactly as long as the object lives. performRequestOnRunLoop scopes
// it around transfer.run(), so the entry is gone before the outcome is read and before the
// transfer is destroyed.
class RegisteredAttempt {
public:
    RegisteredAttempt(std::string name, platform::HttpTransfer& transfer) : name_(std::move(name)) {
        platform::MutexLock lock(registryMutex);
        // operator[] inserts the name, or repoints an existing entry of the same name at this
        // transfer.
        registry()[name_] = &transfer;
    }
    ~RegisteredAttempt() {
        platform::MutexLock lock(registryMutex);
        registry().erase(name_);
    }
    // Copying is deleted so that only one destructor erases the entry.
    RegisteredAttempt(const RegisteredAttempt&) = delete;
    RegisteredAttempt& operator=(const RegisteredAttempt&) = delete;

private:
    std::string name_;
};

// Stream-status numbers for the log line, as the stream API numbers them.
constexpr int kStreamOpen = 2;
constexpr int kStreamAtEnd = 5;
constexpr int kStreamError = 7;

// The authentication challenge of a 401 or 407 answer: true when it names a scheme that
// credentials can answer (what makes an authentication object possible at all).
bool canAnswerChallenge(const platform::HttpHeaderFields& fields, const char* fieldName, void* logger) {
    // Records whether any field of that name was present, which picks the error message logged
    // below.
    bool found = false;
    for (const auto& [name, value] : fields) {
        if (strcasecmp(name.c_str(), fieldName) != 0) {
            continue;
        }
        found = true;
        // The scheme is the text before the first space, so "Digest realm=x" gives "Digest" and a
        // bare "NTLM" gives "NTLM". Only the first challenge in each field's value is examined.
        const std::string scheme = value.substr(0, value.find(' '));
        for (const char* known : {"Basic", "Digest", "NTLM", "Negotiate"}) {
            if (strcasecmp(scheme.c_str(), known) == 0) {
                return true;
            }
        }
    }
    // Reached only when no field carried a known scheme.
    if (!found) {
        logMessage(logger, zezu::ERROR, kClassName,
                   "Failed to create authentication object from response in applyAuthenticationCredentials");
    } else {
        logMessage(logger, zezu::ERROR, kClassName,
                   "Failed to create proxy authentication object. Stream error: %d, %d in "
                   "applyAuthenticationCredentials",
                   static_cast<int>(platform::HttpErrorDomain::Http), platform::kHttpAuthUnsupported);
    }
    return false;
}

// The header fields of an HTTP request record, in sending order (defaults first).
platform::HttpHeaderFields requestFields(const HTTPRequest& request) {
    platform::HttpHeaderFields fields;
    // Skips empty names and values. A name already present, compared without case, has its value
    // replaced in place and keeps its position; a new name is appended.
    auto add = [&fields](const std::string& name, const std::string& value) {
        if (name.empty() || value.empty()) {
            return;
        }
        for (auto& field : fields) {
            if (strcasecmp(field.first.c_str(), name.c_str()) == 0) {
                field.second = value;
                return;
            }
        }
        fields.emplace_back(name, value);
    };
    // Each default is added only when request.headers has no entry found under that name. A
    // caller's field that differs only in case still replaces the default's value through add's
    // case-insensitive match.
    const std::pair<const char*, const char*> defaults[] = {
        {"User-Agent", "Morvane Studio"},
        {"Content-Type", "text/xml; charset=utf-8"},
        {"Connection", "close"},
    };
    for (const auto& [name, value] : defaults) {
        if (request.headers.find(name) == request.headers.end()) {
            add(name, value);
        }
    }
    // Offered only when the request asks for gzip and names no Accept-Encoding of its own.
    if (request.useGzip && request.headers.find("Accept-Encoding") == request.headers.end()) {
        add("Accept-Encoding", "compress, gzip");
    }
    // The caller's fields go last, so they override defaults while the defaults keep their sending
    // position.
    for (const auto& [name, value] : request.headers) {
        add(name, value);
    }
    // libcurl would add an "Accept" of its own; only the fields above go out.
    bool hasAccept = false;
    for (const auto& field : fields) {
        hasAccept = hasAccept || strcasecmp(field.first.c_str(), "Accept") == 0;
    }
    if (!hasAccept) {
        // Appended directly because add drops empty values.
        fields.emplace_back("Accept", "");
    }
    return fields;
}

// OpenSSL's X509_V_ERR_* numbers.
HTTPResult certificateResult(long verifyResult) {
    // Any verify code not listed below maps to StreamError.
    switch (verifyResult) {
        case 18:  // self-signed leaf
        case 19:  // self-signed root in the chain
            return HTTPResult::CertificateSelfSigned;
        case 20:  // unable to get the local issuer
        case 2:   // unable to get the issuer
            return HTTPResult::CertificateIssuerUnknown;
        case 10:  // expired
            return HTTPResult::CertificateExpired;
        default: return HTTPResult::StreamError;
    }
}

}  // namespace

// The switch names every result, so a new one fails the build (-Wswitch) until it is listed.
std::optional<HTTPResult> httpResultFromFlat(int32_t value) {
    // Any integer is cast first. A value equal to no listed enumerator falls through the switch to
    // nullopt, so only values that name a result round-trip.
    const auto candidate = static_cast<HTTPResult>(value);
    switch (candidate) {
        case HTTPResult::Done:
        case HTTPResult::TimedOut:
        case HTTPResult::InvalidArguments:
        case HTTPResult::NotIssued:
        case HTTPResult::PosixStreamError:
        case HTTPResult::NameResolutionError:
        case HTTPResult::HttpStreamError:
        case HTTPResult::StreamError:
        case HTTPResult::CertificateSelfSigned:
        case HTTPResult::CertificateIssuerUnknown:
        case HTTPResult::CertificateExpired:
        case HTTPResult::ProxyAuthenticationRequired:
        case HTTPResult::ProxyCredentialsRefused: return candidate;
    }
    return std::nullopt;
}

struct HTTPConnector::Attempt {
    // When set, the proxy credentials go into the transfer request.
    bool offerProxyCredentials = false;
    bool offerProxyCredentialsAtOnce = false;  // the proxy asked for Basic
    bool offerServerCredentials = false;
    // The whole outcome of the last run. answerFields reads from it, and sendHTTPRequest checks it
    // for the challenge scheme.
    platform::HttpOutcome outcome;  // kept for the retries: the challenge they answer

    // True when the proxy answered the CONNECT itself, either asking for authentication or
    // refusing the tunnel.
    bool tunnelRefused() const {
        return outcome.failure == platform::HttpFailure::ProxyAuthRequired ||
               outcome.failure == platform::HttpFailure::ProxyRefused;
    }
    // The fields of the answer that ended the attempt: the proxy's own when it refused the tunnel.
    const platform::HttpHeaderFields& answerFields() const {
        return tunnelRefused() ? outcome.connectHeaders : outcome.headers;
    }
};

HTTPConnector::HTTPConnector() = default;
HTTPConnector::~HTTPConnector() = default;

void HTTPConnector::setLogger(void* newLogger) { logger = newLogger; }

bool HTTPConnector::setProxyCredentials(const std::string& userName, const std::string& password) {
    // An empty user name is refused, and the stored credentials stay as they were.
    if (userName.empty()) {
        logMessage(logger, zezu::ERROR, kClassName, "Empty userName while setting proxy credentials for HTTP request");
        return false;
    }
    proxyUserName = userName;
    proxyPassword = password;
    return true;
}

std::string HTTPConnector::getCancelPortGUID() {
    // Returns a copy under the lock, because newCancelPortGUID may replace the value at any time.
    platform::MutexLock lock(cancelPortMutex);
    return cancelPortGUID;
}

void HTTPConnector::newCancelPortGUID() {
    // The GUID is made outside the lock; only the assignment is guarded.
    std::string guid;
    StringUtils::GUIDString(guid);
    platform::MutexLock lock(cancelPortMutex);
    cancelPortGUID = guid;
}

// Answers true for any registered name, but only message id 1 actually cancels. The lock is held
// through cancel(), so the transfer cannot leave the registry meanwhile.
bool HTTPConnector::sendCancelMessage(const std::string& portName, int32_t messageId) {
    platform::MutexLock lock(registryMutex);
    const auto found = registry().find(portName);
    if (found == registry().end()) {
        return false;
    }
    if (messageId == 1) {
        found->second->cancel();
    }
    return true;
}

// Runs at most three attempts. The first is plain; after a 407 the second offers proxy
// credentials; after a 401 on that retry the third adds server credentials. Each attempt gets a
// fresh cancel GUID, so a port name read before one attempt does not reach the next.
int32_t HTTPConnector::sendHTTPRequest(const HTTPRequest& request, std::map<std::string, std::string>* headerMap,
                                       std::string& body) {
    if (request.baseURL.empty() || request.method.empty()) {
        logMessage(logger, zezu::ERROR, kClassName, "Invalid arguments to SendHTTPRequest");
        return flat(HTTPResult::InvalidArguments);
    }
    Attempt first;
    newCancelPortGUID();
    const int32_t result = performRequestOnRunLoop(request, first, headerMap, body);
    // Every result other than a proxy challenge ends here, a 401 on the first attempt included.
    // Server credentials are offered only after a proxy challenge has been answered.
    if (result != flat(HTTPResult::ProxyAuthenticationRequired)) {
        return result;
    }

    // Whatever the refused attempt left in body is dropped before the retry.
    body.clear();
    if (!canAnswerChallenge(first.answerFields(), "Proxy-Authenticate", logger)) {
        return flat(HTTPResult::NotIssued);
    }
    // Basic goes with the retry's first request only to a proxy that asked for it; for another
    // scheme the transport waits for the challenge again, and cannot answer it.
    const bool basicAsked = platform::challengesWithBasic(first.answerFields(), "Proxy-Authenticate");
    Attempt second;
    second.offerProxyCredentials = true;
    second.offerProxyCredentialsAtOnce = basicAsked;
    newCancelPortGUID();
    const int32_t secondResult = performRequestOnRunLoop(request, second, headerMap, body);
    // A second 407 means either that no credentials were set or that the proxy rejected the ones
    // given.
    if (secondResult == flat(HTTPResult::ProxyAuthenticationRequired)) {
        return flat(proxyUserName.empty() ? HTTPResult::ProxyAuthenticationRequired
                                          : HTTPResult::ProxyCredentialsRefused);
    }
    // Error statuses come back as the raw status number, so 401 is compared directly.
    if (secondResult != 401) {
        return secondResult;
    }

    body.clear();
    if (!canAnswerChallenge(second.answerFields(), "WWW-Authenticate", logger)) {
        return flat(HTTPResult::NotIssued);
    }
    Attempt third;
    third.offerProxyCredentials = true;
    // The third attempt repeats the proxy setup of the second and adds server credentials.
    third.offerProxyCredentialsAtOnce = basicAsked;
    third.offerServerCredentials = true;
    newCancelPortGUID();
    return performRequestOnRunLoop(request, third, headerMap, body);
}

int32_t HTTPConnector::performRequestOnRunLoop(const HTTPRequest& request, Attempt& attempt,
                                               std::map<std::string, std::string>* headerMap, std::string& body) {
    // Read once here, so the name registered for this attempt matches the GUID made just before
    // it.
    const std::string portName = kCancelPortPrefix + getCancelPortGUID();
    std::string url = request.baseURL;
    if (request.port != 0) {
        url += ":" + std::to_string(request.port);
    }
    url += request.path;
    logMessage(logger, zezu::DEBUG, kClassName, "URL: %s", platform::urlForLog(url).c_str());

    platform::HttpTransferRequest transferRequest;
    transferRequest.url = url;
    if (request.method == "GET") {
        transferRequest.method = platform::HttpMethod::Get;
    } else if (request.method == "HEAD") {
        transferRequest.method = platform::HttpMethod::Head;
    } else if (request.method == "POST" || request.method == "PUT") {
        transferRequest.method = platform::HttpMethod::Post;
        transferRequest.methodName = request.method == "PUT" ? "PUT" : "";
    } else {
        // Any other method goes as a Get carrying the caller's method name.
        transferRequest.method = platform::HttpMethod::Get;
        transferRequest.methodName = request.method;
    }
    transferRequest.headers = requestFields(request);
    // A body is sent only with a non-empty POST or PUT; with any other method it is ignored.
    const bool carriesBody = (request.method == "POST" || request.method == "PUT") && !request.body.empty();
    if (carriesBody) {
        char length[16];
        // "%5d" pads to at least five characters, so a 42-byte body gives "   42".
        std::snprintf(length, sizeof length, "%5d", static_cast<int>(request.body.size()));
        // Any caller-given Content-Length is removed so that only the computed one goes out.
        transferRequest.headers.erase(
            std::remove_if(transferRequest.headers.begin(), transferRequest.headers.end(),
                           [](const auto& field) { return strcasecmp(field.first.c_str(), "Content-Length") == 0; }),
            transferRequest.headers.end());
        transferRequest.headers.emplace_back("Content-Length", length);
        transferRequest.body = request.body;
    }
    if (attempt.offerProxyCredentials) {
        transferRequest.proxyUserName = proxyUserName;
        transferRequest.proxyPassword = proxyPassword;
        transferRequest.offerProxyCredentialsAtOnce = attempt.offerProxyCredentialsAtOnce;
    }
    if (attempt.offerServerCredentials) {
        transferRequest.offerServerCredentials = true;
        transferRequest.serverUserName = serverUserName;
        transferRequest.serverPassword = serverPassword;
    }
    // The deadline covers the whole exchange, connecting and the TLS handshake included.
    transferRequest.deadline = std::chrono::seconds(request.timeout > 0 ? request.timeout : 0);

    // Returns before any transfer is built, so nothing is registered and no cancel can reach it.
    if (request.timeout <= 0) {
        // No time at all to wait: the exchange cannot have ended.
        logMessage(logger, zezu::DEBUG, kClassName, "HTTP stream status received: %d.", kStreamOpen);
        return flat(HTTPResult::TimedOut);
    }
    platform::HttpTransfer transfer(transferRequest);
    std::string collected;
    // Every piece is appended, and returning true lets the transfer go on.
    transfer.setBodyCallback([&collected](const char* data, std::size_t size) {
        collected.append(data, size);
        return true;
    });
    {
        RegisteredAttempt registered(portName, transfer);
        transfer.run();
    }
    const platform::HttpOutcome& outcome = transfer.outcome();
    // Copied into the attempt so that sendHTTPRequest can read the challenge after the transfer is
    // gone.
    attempt.outcome = outcome;

    using platform::HttpFailure;
    int32_t result = flat(HTTPResult::Done);
    bool atEnd = false;
    const bool tunnelRefused = attempt.tunnelRefused();
    // None and both proxy refusals count as an answer received. Cancellation becomes NotIssued.
    // Timeouts and stalls also become NotIssued when a cancel was requested, and TimedOut
    // otherwise.
    switch (outcome.failure) {
        case HttpFailure::None:
        case HttpFailure::ProxyAuthRequired:
        case HttpFailure::ProxyRefused: atEnd = true; break;
        case HttpFailure::Cancelled:
        case HttpFailure::Aborted: result = flat(HTTPResult::NotIssued); break;
        case HttpFailure::TimedOut:
        case HttpFailure::ConnectTimedOut:
        case HttpFailure::Stalled:
            result = flat(transfer.cancelRequested() ? HTTPResult::NotIssued : HTTPResult::TimedOut);
            break;
        case HttpFailure::BadUrl:
            result = flat(HTTPResult::NotIssued);  // the request could not even be made
            break;
        // Every remaining failure is logged and mapped by its error domain.
        default:
            logMessage(logger, zezu::ERROR, kClassName, "Stream error: %d, %d", static_cast<int>(outcome.domain),
                       outcome.code);
            switch (outcome.domain) {
                case platform::HttpErrorDomain::Posix: result = flat(HTTPResult::PosixStreamError); break;
                case platform::HttpErrorDomain::NameResolution: result = flat(HTTPResult::NameResolutionError); break;
                case platform::HttpErrorDomain::Http:
                    result = flat(outcome.failure == HttpFailure::ResolveProxy ? HTTPResult::NameResolutionError
                                                                               : HTTPResult::HttpStreamError);
                    break;
                case platform::HttpErrorDomain::Tls:
                    result =
                        flat(outcome.failure == HttpFailure::TlsCertificate ? certificateResult(outcome.tlsVerifyResult)
                                                                            : HTTPResult::StreamError);
                    break;
                default: result = flat(HTTPResult::StreamError); break;
            }
            break;
    }
    // Used only to choose the stream-status number for the log line.
    const bool stillOpen = result == flat(HTTPResult::TimedOut) || result == flat(HTTPResult::NotIssued);
    logMessage(logger, zezu::DEBUG, kClassName, "HTTP stream status received: %d.",
               atEnd       ? kStreamAtEnd
               : stillOpen ? kStreamOpen
                           : kStreamError);

    const platform::HttpHeaderFields& answerFields = attempt.answerFields();
    if (atEnd) {
        // When the tunnel was refused, the proxy's CONNECT status is the answer; otherwise the
        // server's status is.
        const long status = tunnelRefused ? outcome.connectStatus : outcome.status;
        logMessage(logger, zezu::DEBUG, kClassName, "HTTP status code received: %d.", static_cast<int>(status));
        if (status == 407) {
            logMessage(logger, zezu::ERROR, kClassName,
                       "HTTP Request Status code received: 407. The proxy requires authentication.");
            result = flat(HTTPResult::ProxyAuthenticationRequired);
        } else if (status >= 400 && status <= 599) {
            logMessage(logger, zezu::ERROR, kClassName, "received response code %d", static_cast<int>(status));
            // A 4xx or 5xx status is returned as the status number itself. Other statuses leave
            // Done, except for a refused tunnel.
            result = static_cast<int32_t>(status);
        } else if (tunnelRefused) {
            // A proxy that refused the tunnel with a status that is no error.
            result = flat(HTTPResult::HttpStreamError);
        }
        // Fields are only ever added to the caller's map, never cleared. A name seen twice among
        // the first twenty keeps its later value.
        if (headerMap) {
            logMessage(logger, zezu::DEBUG, kClassName, "Reading HTTP response header...");
            if (answerFields.empty()) {
                logMessage(logger, zezu::ERROR, kClassName, "Response Header count is 0.");
            }
            // Room for 20 fields; the rest are left out.
            for (std::size_t i = 0; i < answerFields.size() && i < kMaximumHeaderFields; ++i) {
                (*headerMap)[answerFields[i].first] = answerFields[i].second;
            }
        }
        logMessage(logger, zezu::DEBUG, kClassName, "Reading HTTP response message...");
        if (tunnelRefused) {
            collected.clear();  // a refused tunnel's body is not handed on by the transfer
        }
        // With nothing collected, body keeps whatever it held before; sendHTTPRequest clears it
        // between retries.
        if (collected.empty()) {
            logMessage(logger, zezu::ERROR, kClassName, "Response message is empty");
        } else {
            body = collected;
            logMessage(logger, zezu::DEBUG, kClassName, "RESPONSE Message- \n %s", body.c_str());
        }
    } else if (!collected.empty()) {
        // After a failure the partial body is handed on, but headers are not.
        body = collected;  // whatever arrived before the failure
    }

    // Decoded by the final answer's own marking, never by a field left from an earlier one.
    const std::string* encoding = platform::findHeader(answerFields, "Content-Encoding");
    // Decoding happens only when a header map was given and the Content-Encoding contains "gzip"
    // anywhere, so "x-gzip" matches. When decoding fails the body stays as received and the result
    // is unchanged.
    if (headerMap && encoding && encoding->find("gzip") != std::string::npos) {
        std::string inflated;
        if (StringUtils::GunzipString(body, inflated)) {
            body = inflated;
        } else {
            logMessage(logger, zezu::WARN, kClassName, "Some error occured in unzip");
        }
    }
    return result;
}

}  // namespace ZEZUUtils
