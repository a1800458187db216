// The engine's HTTP transport on the platform's HTTP exchange.
#include "download/HttpDownloader.h"

#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "download/CookieStore.h"
#include "download/EngineLogger.h"
#include "download/EngineResults.h"
#include "download/EngineTimings.h"
#include "download/ErrorHandler.h"
#include "foundation/utils/StringUtils.h"
#include "platform/Url.h"

using platform::HttpErrorDomain;
using platform::HttpFailure;
using platform::HttpMethod;

namespace {

// followRedirect counts hops in redirects_, which sendHead and openGet reset. Twenty hops are
// followed, and the twenty-first is reported as a redirect loop.
constexpr int kMaximumRedirects = 20;
// A redirect's body up to this size is read and dropped, so that its connection serves again; a
// longer one is cut, with its connection.
constexpr uint64_t kRedirectBodyToRead = 64 * 1024;
using Type = EngineErrorType;

void sleepMs(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// -1 marks a character that is not a hex digit; normaliseUrl tests both digits before using
// either.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The c != 0 test is needed because strchr also finds the string's terminating NUL when c is 0.
bool isReservedInUrl(char c) { return c != 0 && std::strchr(":/?#[]@!$&'()*+,;=", c) != nullptr; }

// Controls, space, DEL and every byte above 0x7f are escaped, as are the listed characters. "%" is
// among them, so a percent sign that starts no valid escape goes out as "%25".
bool isIllegalInUrl(unsigned char byte) {
    return byte <= 0x20 || byte >= 0x7f || std::strchr("\"<>\\^`{|}%", byte) != nullptr;
}

// Escapes what is not legal in a URL, decoding an escape first, so an escaped path keeps single
// escapes. An escape of a reserved character (RFC 3986 gen-delims and sub-delims) or of "%" stays
// as given: decoded it would be a delimiter ("%23" a fragment, "%2F" a path step, "%26" a query
// separator, "%40" the end of the user info). A "%" without two hex digits stays a literal percent
// sign (sent as "%25").
std::string normaliseUrl(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Examples: "a%20b" decodes to a space, which is illegal, and goes out again as "a%20b".
        // "%7e" decodes to "~" and goes out plain, and "%e9" becomes "%E9". "%2F" and "%25" are
        // copied untouched. "%4" at the end of the text lacks a second digit, so its "%" becomes
        // "%25".
        if (byte == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            const auto decoded = static_cast<unsigned char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            if (decoded == '%' || isReservedInUrl(static_cast<char>(decoded))) {
                escaped.append(text, i, 3);
                i += 2;
                continue;
            }
            byte = decoded;
            i += 2;
        }
        if (isIllegalInUrl(byte)) {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0f];
        } else {
            escaped += static_cast<char>(byte);
        }
    }
    return escaped;
}

// 300, 304 and 305 are not treated as redirects; 304 passes checkHttpStatus as a success.
bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Any scheme other than https defaults to 80.
uint16_t portOrDefault(const platform::Url& url) {
    if (url.port != 0) return url.port;
    return url.schemeIs("https") ? 443 : 80;
}

// Same scheme, host and port.
bool sameOrigin(const std::string& a, const std::string& b) {
    const platform::Url first = platform::splitUrl(a);
    const platform::Url second = platform::splitUrl(b);
    return strcasecmp(first.scheme.c_str(), second.scheme.c_str()) == 0 &&
           first.hostLowerCase() == second.hostLowerCase() && portOrDefault(first) == portOrDefault(second);
}

// Fields that identify the user to the server the caller named, and to no other.
bool isCredentialField(const std::string& name) {
    // Compared without regard to case, as HTTP field names are.
    return strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Cookie") == 0 ||
           strcasecmp(name.c_str(), "Proxy-Authorization") == 0;
}

// A Location value made absolute against the URL it came from.
std::string resolveLocation(const std::string& base, const std::string& location) {
    const platform::Url target = platform::splitUrl(location);
    if (target.schemeIs("http") || target.schemeIs("https")) {
        return location;
    }
    const platform::Url from = platform::splitUrl(base);
    if (location.rfind("//", 0) == 0) {
        return from.scheme.empty() ? location : from.scheme + ":" + location;
    }
    if (!location.empty() && location[0] == '/') {
        return from.origin() + location;
    }
    // A base with no path resolves relative to "/".
    const std::string directory = from.path.empty() ? "/" : from.path.substr(0, from.path.rfind('/') + 1);
    return from.origin() + directory + location;
}

// "bytes first-last/total" -> first, last; false when it is not that shape.
bool parseContentRange(const std::string& value, uint64_t& first, uint64_t& last) {
    if (value.rfind("bytes ", 0) != 0) {
        return false;
    }
    const char* cursor = value.c_str() + 6;
    char* end = nullptr;
    // errno is cleared so that an ERANGE from either strtoull shows.
    errno = 0;
    first = std::strtoull(cursor, &end, 10);
    if (end == cursor || *end != '-' || errno != 0) {
        return false;
    }
    cursor = end + 1;
    last = std::strtoull(cursor, &end, 10);
    return end != cursor && *end == '/' && errno == 0 && last >= first;
}

bool parseDecimal(const std::string& text, uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    // Rejects trailing text such as "12 ", overflow, and a leading minus that strtoull would
    // otherwise wrap into a huge value.
    return *end == 0 && errno == 0 && text[0] != '-';
}

}  // namespace

std::pair<std::string, std::string> makeRangeHeader(uint64_t start, uint64_t end) {
    // Both ends are inclusive: (0, 99) gives "bytes=0-99", one hundred bytes.
    return {"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)};
}

// Marks the calling thread as inside the object for cancel()'s hand-shake.
class HttpDownloader::Inside {
public:
    // The flag is raised for the whole of sendHead, openGet or readData; cancel() polls it before
    // releasing the transfer.
    explicit Inside(HttpDownloader& owner) : owner_(owner) { owner_.reading_.store(true); }
    ~Inside() { owner_.reading_.store(false); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    HttpDownloader& owner_;
};

HttpDownloader::HttpDownloader(ProxySettingsHolder* holder, const DownloadSessionPreference* preference)
    : holder_(holder), preference_(preference) {}

HttpDownloader::~HttpDownloader() {
    // cancel() runs first, so the transfer is cancelled and a reader inside has had its chance to
    // leave before the transfer is destroyed.
    cancel();
    releaseTransfer();
}

bool HttpDownloader::init(ProxySettingsHolder* holder, const DownloadSessionPreference* preference) {
    // Returns at once while initialized. cancel() clears initialized_, so init is the way back
    // into use after a cancel: it resets cancelled_ and drops the old transfer.
    if (initialized_.load()) {
        return true;
    }
    holder_ = holder;
    preference_ = preference;
    releaseTransfer();
    requestOpen_ = false;
    reading_.store(false);
    cancelled_.store(false);
    // A null preference fails with NotInitialized, though holder_ and preference_ have already
    // been replaced.
    if (preference_ == nullptr) {
        setError(flat(Type::NotInitialized), 0, "");
        return false;
    }
    host_ = preference_->host;
    path_ = preference_->path;
    initialized_.store(true);
    return true;
}

std::string HttpDownloader::buildUrl(const std::string& host, const std::string& path, bool withPort) const {
    const bool https = preference_ != nullptr && preference_->isHttps == 1;
    const std::string scheme = https ? "https://" : "http://";
    const uint32_t port = preference_ != nullptr ? preference_->port : 0;
    std::string portPart;
    if (withPort && port != 0 && !(!https && port == 80) && !(https && port == 443)) {
        portPart = ":" + std::to_string(port);
    }
    const std::string& useHost = host.empty() ? host_ : host;
    const std::string& usePath = path.empty() ? path_ : path;
    return normaliseUrl(scheme + useHost + portPart + "/" + usePath);
}

std::string HttpDownloader::getCookieHeaderValue() const { return CookieStore::shared().cookieHeaderFor(getUrl()); }

void HttpDownloader::setError(int32_t type, int32_t code, const std::string& message) {
    lastError_.errorType = type;
    lastError_.nativeCode = code;
    lastError_.message = message;
    lastError_.retryAfterSeconds = 0;
    lastError_.reserved = 0;
    lastError_.segmentIndex = 0;
    // Only a back-off reads Retry-After, from the response currently held; every other type leaves
    // retryAfterSeconds at 0.
    if (type != flat(Type::BackOff)) {
        return;
    }
    std::string retryAfter;
    getResponseHeaderValue("Retry-After", retryAfter);
    if (retryAfter.empty()) {
        return;
    }
    // strtol reads the seconds form only; a date form yields 0. Example: 120 against a maximum of
    // 60 turns the error fatal, and a negative value, cast to unsigned, exceeds any maximum and
    // turns fatal too. Without a preference the maximum is 60.
    lastError_.retryAfterSeconds = static_cast<int32_t>(std::strtol(retryAfter.c_str(), nullptr, 10));
    const uint32_t maximum = preference_ != nullptr ? preference_->retryAfterMaximumInEffect : 60;
    if (static_cast<uint32_t>(lastError_.retryAfterSeconds) > maximum) {
        DLE_INFO("Value in Retry-After Header (%d) is greater than the Maximum Retryable value (%d). Treating it as a "
                 "Fatal error.",
                 lastError_.retryAfterSeconds, static_cast<int>(maximum));
        lastError_.errorType = flat(Type::Fatal);
    }
}

bool HttpDownloader::checkHttpStatus(long status) {
    // The result is inverted: true means the status is an error and lastError_ was set. 100, 200
    // to 206 and 304 pass.
    if (status == 100 || (status >= 200 && status <= 206) || status == 304) {
        return false;
    }
    const bool single = preference_ != nullptr && preference_->singleStreamInEffect != 0;
    const bool noRetrial = preference_ != nullptr && preference_->noRetrialInEffect != 0;
    Type type = Type::Fatal;
    switch (status) {
        case 401: type = Type::Authentication; break;
        case 404: type = Type::BadUrl; break;
        case 407: type = Type::ProxyAuthentication; break;
        // Retriable statuses split three ways. With noRetrial in effect they are fatal, on a
        // single stream they back off and read Retry-After, and otherwise they are timeouts or
        // busy servers. 429 backs off on a single stream and is fatal elsewhere.
        case 408: type = noRetrial ? Type::Fatal : (single ? Type::BackOff : Type::Timeout); break;
        case 429: type = (single && !noRetrial) ? Type::BackOff : Type::Fatal; break;
        case 503:
        case 504: type = noRetrial ? Type::Fatal : (single ? Type::BackOff : Type::ServerBusy); break;
        // Any other status, 403 or 500 for example, stays Fatal.
        default: DLE_ERROR("Http error has occured - %d", static_cast<int>(status)); break;
    }
    DLE_ERROR("The error has come and the http error code is - %d", static_cast<int>(status));
    setError(flat(type), static_cast<int32_t>(status), "");
    return true;
}

void HttpDownloader::handleErrorDomainHttp(int code) {
    switch (code) {
        case platform::kHttpConnectionDropped:
            DLE_ERROR("Http connection dropped (-4 ISSUE encountered)");
            setError(flat(Type::ConnectionError), code, "Connection Dropped");
            // The sleep comes after the error is recorded, so a retry by the caller starts only
            // after connectionDroppedSleepMs.
            sleepMs(engineTimings().connectionDroppedSleepMs);
            return;
        case platform::kHttpProxyUnreachable:
            DLE_ERROR("Http -2094 encoutered: mapping it to server not reachable (this may be due to http proxy set by "
                      "user)");
            setError(flat(Type::ServerUnreachable), code, "http 2094 error (http proxy may be set)");
            return;
        default: break;
    }
    DLE_ERROR("Http error has occured - %ld", static_cast<long>(code));
    switch (code) {
        case platform::kHttpBadUrl:
            setError(flat(Type::BadUrl), code, "Could not retreive url for request/response.");
            break;
        case platform::kHttpRedirectLoop:
            setError(flat(Type::RedirectLoop), code, "A loop was detected during redirection.");
            break;
        case platform::kHttpBadReply:
            setError(flat(Type::Intermittent), code, "Could not parse the request/response.");
            break;
        case -1000:
            setError(flat(Type::Authentication), code,
                     "The type of authentication to be applied to a request is not supported.");
            break;
        case -1001:
            setError(flat(Type::Authentication), code,
                     "The username was in a format not suitable for applying to the request.");
            break;
        case -1002:
            setError(flat(Type::Authentication), code,
                     "The password was in a format not suitable for applying to the request.");
            break;
        // Codes not listed become Unknown, with the platform's code kept as nativeCode.
        default: setError(flat(Type::Unknown), code, "An unknown error has occured."); break;
    }
}

void HttpDownloader::handleErrorDomainPosixError(int errorNumber) {
    const std::string text = std::strerror(errorNumber);
    // A reset or refused connection is a connection error and a timeout has its own type; every
    // other errno is taken as an unreachable server.
    if (errorNumber == ENETRESET || errorNumber == ECONNREFUSED) {
        DLE_ERROR("handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_CONNECTION_ERR",
                  static_cast<long>(errorNumber));
        setError(flat(Type::ConnectionError), errorNumber, text);
    } else if (errorNumber == ETIMEDOUT) {
        DLE_ERROR("handleErrorDomainPosixError error has occured - %ld HTTP Request Timeout",
                  static_cast<long>(errorNumber));
        setError(flat(Type::Timeout), errorNumber, text);
    } else {
        DLE_ERROR("handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_SERVER_UNREACHABLE",
                  static_cast<long>(errorNumber));
        setError(flat(Type::ServerUnreachable), errorNumber, text);
    }
}

void HttpDownloader::handleNetDBError(int code) {
    DLE_ERROR("NetDBError error has occured - %ld", static_cast<long>(code));
    // Only a name that does not resolve is treated as unreachable; other resolver failures are
    // fatal.
    if (code == EAI_NONAME) {
        setError(flat(Type::ServerUnreachable), code, "Network unavailable.");
    } else {
        setError(flat(Type::Fatal), code, "An unknown error has occured.");
    }
}

void HttpDownloader::handleStreamError(HttpErrorDomain domain, int code) {
    switch (domain) {
        // In the HTTP domain a positive code is a status and goes through checkHttpStatus. Zero
        // and negative codes are the platform's own and go through handleErrorDomainHttp.
        case HttpErrorDomain::Http:
            if (code == 407) {
                checkHttpStatus(407);  // a proxy's CONNECT refusal asks for credentials
            } else if (code > 0) {
                checkHttpStatus(code);
            } else {
                handleErrorDomainHttp(code);
            }
            return;
        case HttpErrorDomain::Posix: handleErrorDomainPosixError(code); return;
        case HttpErrorDomain::NameResolution: handleNetDBError(code); return;
        case HttpErrorDomain::Tls:
            DLE_ERROR("CFReadStreamGetError returned kCFStreamErrorDomainSSL (%d, %ld)\n", 3, static_cast<long>(code));
            setError(flat(Type::Fatal), code, "The secure connection to the server failed (certificate or TLS error).");
            return;
        default:
            DLE_ERROR("CFReadStreamGetError returned (%d, %ld)\n", static_cast<int>(domain), static_cast<long>(code));
            setError(flat(Type::Fatal), code, std::strerror(errno));
            return;
    }
}

void HttpDownloader::classifyFailure(const platform::HttpOutcome& outcome) {
    switch (outcome.failure) {
        // Send and receive failures share the dropped-connection path, including its sleep.
        case HttpFailure::Send:
        case HttpFailure::Receive:
            // A drop after the exchange began: retried, and forgiven once bytes arrive again.
            handleErrorDomainHttp(platform::kHttpConnectionDropped);
            break;
        case HttpFailure::Connect:
            // Through a proxy the only connection made is to the proxy: the server is out of reach.
            if (throughProxy_) {
                handleErrorDomainHttp(platform::kHttpProxyUnreachable);
                break;
            }
            handleStreamError(outcome.domain, outcome.code);
            break;
        default: handleStreamError(outcome.domain, outcome.code); break;
    }
    // Logged after classification because the kind built there includes the error type and code
    // just set.
    logFailureReason(outcome);
}

void HttpDownloader::logFailureReason(const platform::HttpOutcome& outcome) {
    // The text varies with timings and ports; the kind is what the failure was taken for.
    const std::string kind = "transfer " + std::to_string(static_cast<int>(outcome.failure)) + " " +
                             std::to_string(outcome.transportCode) + " " + std::to_string(lastError_.errorType) + " " +
                             std::to_string(lastError_.nativeCode);
    // The kind leaves out the transport's text, so repeats of one failure share a kind; when
    // reasonLog_ does not claim it, nothing is logged. Without a reasonLog_, every failure is
    // logged.
    if (reasonLog_ != nullptr && !reasonLog_->claim(kind)) {
        return;
    }
    std::string text = outcome.message.empty() ? "no text from the transport" : outcome.message;
    // The transport quotes a proxy it cannot use as it was given, credentials and all.
    StringUtils::Replace(text, currentProxy_, platform::urlForLog(currentProxy_));
    DLE_ERROR("the transfer of %s failed: %s (error type %d, code %d: %s)", platform::urlForLog(currentUrl_).c_str(),
              text.c_str(), static_cast<int>(lastError_.errorType), static_cast<int>(lastError_.nativeCode),
              lastError_.message.c_str());
}

// False once cancel() has run, until init resets cancelled_.
bool HttpDownloader::beginUse() { return !cancelled_.load(); }

void HttpDownloader::useConnections(platform::HttpConnectionCache* connections) {
    // Changing the cache drops any current transfer first; passing the same cache again keeps it.
    if (connections != connections_) {
        releaseTransfer();  // an exchange never outlives the cache it runs on
    }
    connections_ = connections;
}

void HttpDownloader::releaseTransfer() {
    // The transfer is moved out under transferMutex_ but destroyed when old leaves scope, so its
    // teardown runs without transferMutex_ held.
    std::unique_ptr<platform::HttpTransfer> old;
    {
        MutexLock hold(transferMutex_);
        old = std::move(transfer_);
    }
}

// Builds one exchange from the preference and the current fields (range, deadline, proxy), stores
// it under transferMutex_ and starts it. The per-exchange fields, from redirectTo_ to silentFor_,
// are reset here. redirects_ is not reset, so hops are counted across a whole redirect chain.
void HttpDownloader::startTransfer(const std::string& url, HttpMethod method, bool withCustomHeaders,
                                   bool withCredentialFields) {
    const EngineTimings& timings = engineTimings();
    platform::HttpTransferRequest request;
    request.method = method;
    request.url = url;
    request.userAgent = preference_->userAgent;
    request.cookieHeader = CookieStore::shared().cookieHeaderFor(url);
    if (ranged_) {
        request.range = platform::HttpByteRange{start_, end_};
    }
    if (withCustomHeaders) {
        for (const auto& header : preference_->customHeaderArray) {
            // Without withCredentialFields, Authorization, Cookie and Proxy-Authorization are left
            // out of the custom headers, while the store's own cookies for this URL still go in
            // cookieHeader.
            if (withCredentialFields || !isCredentialField(header.first)) {
                request.headers.push_back(header);
            }
        }
    }
    std::shared_ptr<const platform::ProxySettings> proxy = holder_ != nullptr ? holder_->currentSettings() : nullptr;
    request.useProxy = proxy != nullptr;
    // An empty proxyFor result means this URL goes direct even when settings exist. throughProxy_
    // follows that result, and an https URL through a proxy is tunnelled.
    currentProxy_ = proxy != nullptr ? proxy->proxyFor(url) : std::string();
    throughProxy_ = !currentProxy_.empty();
    tunnelled_ = throughProxy_ && platform::splitUrl(url).schemeIs("https");
    request.proxySettings = std::move(proxy);
    request.proxyUserName = preference_->proxyUser;
    request.proxyPassword = preference_->proxyPassword;
    // Only a proxy that asked this download before gets them before it asks again.
    request.offerProxyCredentialsAtOnce = throughProxy_ && holder_ != nullptr && holder_->proxyHasAsked(currentProxy_);
    proxyCredentialsAtOnce_ = request.offerProxyCredentialsAtOnce;
    proxyBasicChallenges_ = 0;
    lastAnswerAskedForBasic_ = false;
    request.connectTimeout = std::chrono::seconds(timings.connectTimeoutSeconds);
    request.lowSpeedBytesPerSecond = 1;
    request.lowSpeedTime = std::chrono::seconds(timings.stallTimeoutSeconds);
    // time_point::max marks no deadline, the value checkByteRangeSupport restores. Otherwise the
    // time left is sent, never less than 1 ms, so a deadline already passed still goes out as a
    // positive value.
    if (deadline_ != std::chrono::steady_clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        request.deadline = std::max(left, std::chrono::milliseconds(1));
    }

    auto transfer = std::make_unique<platform::HttpTransfer>(std::move(request), connections_);
    transfer->setHeaderCallback([this](const platform::HttpHeaderEvent& event) { return onHeader(event); });
    transfer->setBodyCallback([this](const char* data, size_t size) { return onBody(data, size); });
    currentUrl_ = url;
    currentMethod_ = method;
    currentWithCustomHeaders_ = withCustomHeaders;
    currentWithCredentialFields_ = withCredentialFields;
    redirectTo_.clear();
    redirectBodyBytes_ = 0;
    redirectPageOpen_ = false;
    redirectPageCut_ = false;
    responseChecked_ = false;
    responseRefused_ = false;
    pendingHeaders_.clear();
    pendingStatus_ = 0;
    spill_.clear();
    spillOffset_ = 0;
    silentFor_ = std::chrono::steady_clock::duration::zero();
    {
        MutexLock hold(transferMutex_);
        transfer_ = std::move(transfer);
    }
    // cancel() may have come between the check and the store: its wake-up would be lost.
    if (cancelled_.load()) {
        transfer_->cancel();
    }
    transfer_->start();
}

bool HttpDownloader::onHeader(const platform::HttpHeaderEvent& event) {
    using Kind = platform::HttpHeaderEvent::Kind;
    // A status line opens a new answer and drops the fields of any earlier one in the same
    // exchange, such as a CONNECT reply or a 407 challenge. End publishes the answer under
    // responseMutex_ for the getters.
    switch (event.kind) {
        case Kind::StatusLine:
            pendingStatus_ = event.status;
            pendingHeaders_.clear();
            pendingToConnect_ = event.proxyTunnel;
            // Through a tunnel only the answer to CONNECT is the proxy's own.
            pendingFromProxy_ = throughProxy_ && (event.proxyTunnel || !tunnelled_);
            break;
        case Kind::Field: pendingHeaders_.emplace_back(std::string(event.name), std::string(event.value)); break;
        case Kind::End: {
            // A 407 from the proxy itself that offers Basic is remembered in holder_ for this
            // proxy and counted; retryWithProxyCredentials and the next startTransfer read both.
            lastAnswerAskedForBasic_ = pendingStatus_ == 407 && pendingFromProxy_ && holder_ != nullptr &&
                                       platform::challengesWithBasic(pendingHeaders_, "Proxy-Authenticate");
            if (lastAnswerAskedForBasic_) {
                holder_->rememberProxyAsked(currentProxy_);
                ++proxyBasicChallenges_;
            }
            // Every answer, redirect hops and challenges included, leaves its cookies.
            for (const auto& [name, value] : pendingHeaders_) {
                if (strcasecmp(name.c_str(), "Set-Cookie") == 0) {
                    CookieStore::shared().storeFromSetCookie(currentUrl_, value);
                }
            }
            {
                MutexLock hold(responseMutex_);
                // Each answer replaces the held headers, so after a redirect chain the getters see
                // the last hop's answer.
                headers_ = pendingHeaders_;
                status_ = pendingStatus_;
                haveResponse_ = true;
            }
            // A redirect with a Location, unless it is a CONNECT reply, is taken at its headers;
            // openRedirectPage's result becomes this callback's answer to the transfer.
            if (!pendingToConnect_ && isRedirectStatus(pendingStatus_) &&
                platform::findHeader(pendingHeaders_, "Location") != nullptr) {
                return openRedirectPage();
            }
            break;
        }
    }
    return true;
}

// Order matters. A redirect with a Location is taken before the status is judged, so a 301 is not
// reported as an error; checkHttpStatus comes next, and the range itself is checked last, for a
// ranged GET only. Fields are copied under responseMutex_ and judged outside it.
bool HttpDownloader::acceptResponse() {
    long status = 0;
    std::string location;
    std::string contentRange;
    std::string contentLength;
    {
        MutexLock hold(responseMutex_);
        status = status_;
        if (const std::string* value = platform::findHeader(headers_, "Location")) location = *value;
        if (const std::string* value = platform::findHeader(headers_, "Content-Range")) contentRange = *value;
        if (const std::string* value = platform::findHeader(headers_, "Content-Length")) contentLength = *value;
    }
    if (isRedirectStatus(status) && !location.empty()) {
        redirectTo_ = resolveLocation(currentUrl_, location);
        return false;
    }
    if (checkHttpStatus(status)) {
        return false;
    }
    if (!ranged_ || currentMethod_ != HttpMethod::Get) {
        return true;
    }
    if (status == 206) {
        uint64_t first = 0;
        uint64_t last = 0;
        // Example: asked for 100-199, the answer "bytes 100-199/1000" is accepted and "bytes
        // 100-150/1000" is refused as intermittent.
        if (parseContentRange(contentRange, first, last) && first == start_ && last == end_) {
            return true;
        }
        DLE_ERROR("the server answered the range %llu-%llu with \"%s\"", static_cast<unsigned long long>(start_),
                  static_cast<unsigned long long>(end_), contentRange.c_str());
        setError(flat(Type::Intermittent), static_cast<int32_t>(status),
                 "The server answered with another byte range than the one asked for.");
        return false;
    }
    if (status == 200) {
        if (probing_) {
            stopAfterHeaders_ = true;  // the probe reads the status; the whole body is not wanted
            return true;
        }
        // A server that ignored the Range header: only usable when the range is the whole file.
        uint64_t length = 0;
        // A 200 that ignored the range is usable only for a range covering the whole body: start
        // 0, end 999 and Content-Length 1000.
        if (start_ == 0 && parseDecimal(contentLength, length) && length == end_ + 1) {
            return true;
        }
        setError(flat(Type::Intermittent), static_cast<int32_t>(status),
                 "The server ignored the byte range asked for.");
        return false;
    }
    // Reached by the other passing statuses (100, 201 to 205 and 304) answering a ranged GET.
    setError(flat(Type::Intermittent), static_cast<int32_t>(status),
             "The server answered a byte-range request without the bytes.");
    return false;
}

// The answer is judged once, at its first body bytes. A refused answer that is not a redirect
// stops the transfer by returning false, with responseRefused_ telling readData why; a redirect's
// page is read on only when it is short.
bool HttpDownloader::onBody(const char* data, size_t size) {
    if (!responseChecked_) {
        responseChecked_ = true;
        if (!acceptResponse()) {
            responseRefused_ = redirectTo_.empty();
            if (responseRefused_ || !redirectBodyIsShort()) {
                return false;
            }
        }
    }
    if (!redirectTo_.empty()) {
        // Dropped: it is the redirect's own page, never the file's.
        redirectBodyBytes_ += size;
        return redirectBodyBytes_ <= kRedirectBodyToRead;
    }
    // A probe's 200 ends here after its headers; readData then takes the resulting abort as
    // success.
    if (stopAfterHeaders_) {
        return false;
    }
    // Example: capacity 1000 with 900 filled and 300 arriving copies 100 into the caller's buffer,
    // keeps 200 in spill_ and pauses the body until readData hands them out. With no buffer set,
    // capacity_ is 0 and every byte spills.
    const size_t room = capacity_ > filled_ ? capacity_ - filled_ : 0;
    const size_t taken = size < room ? size : room;
    if (taken > 0) {
        std::memcpy(destination_ + filled_, data, taken);
        filled_ += taken;
    }
    if (taken < size) {
        spill_.append(data + taken, size - taken);
        transfer_->pauseBody(true);
    }
    return true;
}

bool HttpDownloader::redirectBodyIsShort() {
    std::string announced;
    {
        MutexLock hold(responseMutex_);
        if (const std::string* value = platform::findHeader(headers_, "Content-Length")) announced = *value;
    }
    // Example: "Content-Length: 70000" exceeds 64 KiB and is not short; a malformed length is not
    // short either.
    uint64_t length = 0;
    // Without a length (chunked, or up to the close) the bytes are counted as they come.
    return announced.empty() || (parseDecimal(announced, length) && length <= kRedirectBodyToRead);
}

bool HttpDownloader::openRedirectPage() {
    // Marked as checked so that onBody does not judge the answer again; acceptResponse sets
    // redirectTo_ from the Location. The page's deadline comes from redirectPageWait_ when one is
    // set.
    responseChecked_ = true;
    acceptResponse();  // takes the Location: the page is never needed to follow it
    redirectPageOpen_ = true;
    redirectPageCut_ = false;
    redirectPageHead_ = std::chrono::steady_clock::now();
    redirectPageDeadline_ =
        redirectPageHead_ + (redirectPageWait_ != nullptr ? redirectPageWait_->allowance() : RedirectPageWait::whole());
    // A HEAD's answer has no page, whatever length it names.
    return currentMethod_ == HttpMethod::Head || redirectBodyIsShort();
}

bool HttpDownloader::pumpTransfer(std::chrono::milliseconds maxWait) {
    using Clock = std::chrono::steady_clock;
    // While a redirect's page is read, each wait is capped at the time left to its deadline,
    // rounded up so that a fraction of a millisecond does not become a zero wait.
    if (redirectPageOpen_ && !transfer_->finished()) {
        const Clock::duration left = std::max(redirectPageDeadline_ - Clock::now(), Clock::duration::zero());
        maxWait = std::min(maxWait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    if (transfer_->pump(maxWait)) {
        return true;
    }
    // A page still open at its deadline is cut: the transfer is cancelled and pumped once more
    // without waiting, and redirectPageCut_ tells callers that this cancel was this side's own.
    if (!redirectPageOpen_ || Clock::now() < redirectPageDeadline_) {
        return false;
    }
    DLE_TRACE("the page of the redirect to %s did not end in time: it is cut, with its connection",
              platform::urlForLog(redirectTo_).c_str());
    redirectPageCut_ = true;
    transfer_->cancel();  // ended by this side: only its own connection closes
    return transfer_->pump(std::chrono::milliseconds(0));
}

bool HttpDownloader::followRedirect() {
    if (redirectTo_.empty()) {
        return false;
    }
    // The page's fate is reported to redirectPageWait_: a cut page as cut, and an ended one with
    // the time from its headers to its end.
    if (redirectPageOpen_ && redirectPageWait_ != nullptr) {
        if (redirectPageCut_) {
            redirectPageWait_->pageCut();
        } else {
            redirectPageWait_->pageEnded(std::chrono::steady_clock::now() - redirectPageHead_);
        }
    }
    redirectPageOpen_ = false;
    if (++redirects_ > kMaximumRedirects) {
        handleErrorDomainHttp(platform::kHttpRedirectLoop);
        redirectTo_.clear();
        return false;
    }
    // Copied because startTransfer clears redirectTo_. The origin is compared with firstUrl_, not
    // the previous hop, so a chain that comes back to the first origin gets the credentials again.
    // The method is kept, so HEAD stays HEAD.
    const std::string next = redirectTo_;
    // The engine follows redirects itself, so it keeps the caller's credentials to the origin the
    // caller named: another scheme, host or port never receives them.
    startTransfer(next, currentMethod_, currentWithCustomHeaders_, sameOrigin(next, firstUrl_));
    return true;
}

bool HttpDownloader::retryWithProxyCredentials() {
    // One challenge, and the exchange over: the credentials never had an answer. A proxy may close
    // the connection after its 407 without saying so, and libcurl sends them on that connection and,
    // for a CONNECT, opens no other. A second challenge is a refusal, and a refusal stands.
    if (!lastAnswerAskedForBasic_ || proxyBasicChallenges_ != 1 || proxyCredentialsAtOnce_ || cancelled_.load() ||
        preference_->proxyUser.empty() || holder_ == nullptr || !holder_->proxyHasAsked(currentProxy_)) {
        return false;
    }
    DLE_TRACE("the proxy %s ended the exchange after asking for Basic credentials: %s once more, with them",
              platform::urlForLog(currentProxy_).c_str(), platform::urlForLog(currentUrl_).c_str());
    startTransfer(currentUrl_, currentMethod_, currentWithCustomHeaders_, currentWithCredentialFields_);
    return true;
}

bool HttpDownloader::sendHead(const std::string& url, bool withCustomHeaders) {
    // Inside comes first, so a cancel arriving during the checks still waits for this call.
    Inside inside(*this);
    if (!initialized_.load()) {
        setError(flat(Type::NotInitialized), 0, "");
        return false;
    }
    if (!beginUse()) {
        return false;
    }
    // State from any earlier request is cleared: no range, a fresh hop count, no held answer, and
    // no caller buffer, so any body bytes only spill.
    requestOpen_ = false;
    ranged_ = false;
    redirects_ = 0;
    {
        MutexLock hold(responseMutex_);
        haveResponse_ = false;
        headers_.clear();
        status_ = 0;
    }
    destination_ = nullptr;
    capacity_ = 0;
    filled_ = 0;
    firstUrl_ = url;
    startTransfer(url, HttpMethod::Head, withCustomHeaders);
    for (;;) {
        // Pumps in turns of at most a second until pumpTransfer reports true.
        while (!pumpTransfer(std::chrono::milliseconds(1000))) {
        }
        const platform::HttpOutcome& outcome = transfer_->outcome();
        // Checked before the cancelled outcome: a cut redirect page ends with a cancel made by
        // this side, which is no reason to stop.
        if (redirectPageCut_ && !cancelled_.load()) {
            if (followRedirect()) {
                continue;
            }
            return false;
        }
        if (outcome.failure == HttpFailure::Cancelled || cancelled_.load()) {
            return false;
        }
        // A proxy that closed after one Basic challenge gets a single retry with credentials
        // before the failure is classified.
        if (retryWithProxyCredentials()) {
            continue;
        }
        if (!outcome.completed()) {
            classifyFailure(outcome);
            return false;
        }
        // A HEAD has no body, so onBody never judged the answer; it is judged here.
        responseChecked_ = true;
        if (!acceptResponse()) {
            if (followRedirect()) {
                continue;
            }
            return false;
        }
        return true;
    }
}

bool HttpDownloader::setCookieFromURL(const std::string& host, const std::string& path) {
    // The answer itself is ignored. Success means any answer arrived, even an error status,
    // because onHeader has stored its cookies by then.
    sendHead(buildUrl(host, path, false), false);
    MutexLock hold(responseMutex_);
    return haveResponse_;
}

bool HttpDownloader::createAndSendRequest(const std::string& path) {
    // Uses the preference's host with the port, the path as given, and the custom headers.
    sendHead(buildUrl(preference_ != nullptr ? preference_->host : "", path, true), true);
    MutexLock hold(responseMutex_);
    return haveResponse_;
}

bool HttpDownloader::getRemoteFileSize(uint64_t& size) {
    size = 0;
    if (!sendHead(buildUrl("", "", true), true)) {
        return false;
    }
    std::string length;
    getResponseHeaderValue("Content-Length", length);
    // A missing or malformed Content-Length still returns true, with size 0; the length read is
    // the final answer's, after redirects.
    if (!parseDecimal(length, size)) {
        size = 0;
    }
    return true;
}

bool HttpDownloader::getResponseHeaderValue(const std::string& name, std::string& value) {
    MutexLock hold(responseMutex_);
    value.clear();
    // Returns true in every case; an empty value means no answer yet or no such field.
    if (!haveResponse_) {
        DLE_ERROR("Response Header found Empty in Dictionary");
        return true;
    }
    if (const std::string* found = platform::findHeader(headers_, name)) {
        value = *found;
    }
    return true;
}

long HttpDownloader::getStatusCode() {
    MutexLock hold(responseMutex_);
    return status_;
}

bool HttpDownloader::openGet(bool ranged, uint64_t start, uint64_t end) {
    Inside inside(*this);
    if (!initialized_.load()) {
        setError(flat(Type::NotInitialized), 0, "");
        return false;
    }
    // An open request is reused as it is, whatever range is asked for now; checkByteRangeSupport
    // clears requestOpen_ to force a new one.
    if (requestOpen_.load()) {
        return true;
    }
    if (!beginUse()) {
        return false;
    }
    ranged_ = ranged;
    start_ = start;
    end_ = end;
    redirects_ = 0;
    stopAfterHeaders_ = false;
    {
        MutexLock hold(responseMutex_);
        haveResponse_ = false;
        headers_.clear();
        status_ = 0;
    }
    firstUrl_ = buildUrl("", "", true);
    startTransfer(firstUrl_, HttpMethod::Get, true);
    // The request leaves now (on a kept connection; a new one starts connecting), not at the
    // caller's first read: its round trip runs while the caller waits its turn.
    transfer_->pump(std::chrono::milliseconds(0));
    requestOpen_ = true;
    return true;
}

bool HttpDownloader::openRangeRequest(uint64_t start, uint64_t end) { return openGet(true, start, end); }

// An unranged GET of the URL built from the preference.
bool HttpDownloader::openRequest() {
    const bool opened = openGet(false, 0, 0);
    if (opened) {
        DLE_TRACE("Stream status %d", 1);
    }
    return opened;
}

bool HttpDownloader::isAtEnd() const {
    // Not at the end while spilled bytes wait or a redirect is still to be followed.
    return transfer_->finished() && spillOffset_ >= spill_.size() && redirectTo_.empty();
}

int HttpDownloader::readData(void* destination, uint32_t& length, uint32_t maximum) {
    length = 0;
    Inside inside(*this);
    // Checked before initialized_, which cancel() also clears, so a read after a cancel fails
    // without recording a new error.
    if (cancelled_.load() || !transfer_) {
        return kReadFailed;
    }
    if (!initialized_.load()) {
        setError(flat(Type::NotInitialized), 0, "");
        return kReadNotInitialized;
    }
    // destination_ points into the caller's buffer only for this call; onBody copies into it while
    // the transfer is pumped below.
    destination_ = static_cast<char*>(destination);
    capacity_ = maximum;
    filled_ = 0;

    // Bytes that arrived beyond the previous caller's maximum go first.
    if (spillOffset_ < spill_.size()) {
        // Example: 300 spilled bytes with a maximum of 128 hand out 128 now and leave the offset
        // at 128. While any remain, the loop below does not pump, since spill_ is not empty.
        const size_t taken = std::min(spill_.size() - spillOffset_, capacity_);
        std::memcpy(destination_, spill_.data() + spillOffset_, taken);
        filled_ = taken;
        spillOffset_ += taken;
        if (spillOffset_ >= spill_.size()) {
            spill_.clear();
            spillOffset_ = 0;
        }
    }

    // At most ten turns of a second for something to happen, so the caller keeps control.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A maximum of 0 still pumps, so a call can drive the exchange without taking bytes.
    while ((filled_ < capacity_ || capacity_ == 0) && spill_.empty() && !cancelled_.load()) {
        // A finished exchange may be only a hop: a pending redirect or a proxy retry starts the
        // next exchange and the loop goes on.
        if (transfer_->finished()) {
            if (followRedirect()) {
                continue;
            }
            if (retryWithProxyCredentials()) {
                continue;
            }
            break;
        }
        // Resumed each turn because a spill or the previous call paused the body.
        transfer_->pauseBody(false);
        const size_t before = filled_;
        const auto now = std::chrono::steady_clock::now();
        // With bytes in hand, the call returns as soon as a non-blocking pump adds nothing.
        if (filled_ > 0) {
            // Take what is already there, without waiting for more.
            transfer_->pump(std::chrono::milliseconds(0));
            if (filled_ == before && !transfer_->finished()) {
                break;
            }
        } else if (now >= giveUp) {
            break;
        } else {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now);
            // Each blocking turn lasts at most a second and never runs past the ten-second limit.
            pumpTransfer(std::min(wait, std::chrono::milliseconds(1000)));
            if (filled_ > 0 || !spill_.empty()) {
                silentFor_ = std::chrono::steady_clock::duration::zero();
            } else if (!transfer_->finished() && !redirectPageOpen_) {
                // Silence is counted only while this reader waits, never while its caller pauses,
                // nor while a redirect's page is read: its own wait bounds it, and its bytes are
                // no sign that the file will come.
                silentFor_ += std::chrono::steady_clock::now() - now;
                // silentFor_ accumulates across calls and resets only when bytes arrive. Example:
                // with stallTimeoutSeconds 60, sixty empty one-second turns, spread over any
                // number of calls, end the exchange as a timeout.
                if (silentFor_ >= std::chrono::seconds(engineTimings().stallTimeoutSeconds)) {
                    DLE_ERROR("no data from the server for %u seconds", engineTimings().stallTimeoutSeconds);
                    transfer_->cancel();
                    destination_ = nullptr;
                    capacity_ = 0;
                    requestOpen_ = false;
                    handleErrorDomainPosixError(ETIMEDOUT);
                    return kReadFailed;
                }
            }
        }
    }
    if (!transfer_->finished()) {
        // Paused between reads, so the stall limit does not count the caller's own pauses.
        transfer_->pauseBody(true);
    }
    // With capacity_ at 0, any byte arriving after this call goes to spill_, never into the
    // caller's buffer.
    destination_ = nullptr;
    capacity_ = 0;

    if (cancelled_.load()) {
        return kReadFailed;
    }
    if (transfer_->finished() && redirectTo_.empty()) {
        const platform::HttpOutcome& outcome = transfer_->outcome();
        if (responseRefused_) {
            requestOpen_ = false;
            return kReadFailed;  // the error was recorded when the answer was refused
        }
        // An abort after a probe's 200 is this side's own stop and not a failure. A cancelled
        // outcome is not classified either, since the cancel was asked for.
        if (!outcome.completed() && !(outcome.failure == HttpFailure::Aborted && stopAfterHeaders_)) {
            if (outcome.failure == HttpFailure::Cancelled) {
                return kReadFailed;
            }
            classifyFailure(outcome);
            requestOpen_ = false;
            // What came before the failure is in the caller's buffer all the same: how far a
            // dropped stream got counts.
            length = static_cast<uint32_t>(filled_);
            return kReadFailed;
        }
        // No body arrived, as with an empty 200 or a 304, so onBody never judged the answer; it is
        // judged here.
        if (!responseChecked_) {
            responseChecked_ = true;
            if (!acceptResponse()) {
                if (!redirectTo_.empty()) {
                    length = 0;
                    return kReadData;  // the next read follows the redirect
                }
                requestOpen_ = false;
                return kReadFailed;
            }
        }
    }
    length = static_cast<uint32_t>(filled_);
    // The last bytes can come with kReadEnd itself, since length is set before the end is
    // reported.
    if (isAtEnd()) {
        // The exchange is over: later reads find no stream, as after a cancel.
        requestOpen_ = false;
        releaseTransfer();
        return kReadEnd;
    }
    return kReadData;
}

bool HttpDownloader::cancel() {
    // cancelMutex_ makes concurrent cancels act as one; a later cancel returns at once.
    MutexLock hold(cancelMutex_);
    if (cancelled_.load()) {
        return true;
    }
    // initialized_ is cleared along with setting cancelled_, so only init makes the object usable
    // again.
    initialized_.store(false);
    cancelled_.store(true);
    {
        MutexLock transferHold(transferMutex_);
        if (transfer_) {
            transfer_->cancel();
        }
    }
    const EngineTimings& timings = engineTimings();
    // Waits for an Inside to end, in steps of at most 10 ms: with cancelWaitSteps 300 and a 10 ms
    // step, that is about three seconds.
    for (uint32_t step = 0; reading_.load(); ++step) {
        if (step >= timings.cancelWaitSteps) {
            DLE_TRACE("Someone is waiting on streams and still blocked. Fatal Condition");
            return true;  // the exchange stays with its user rather than being freed under it
        }
        sleepMs(timings.cancelWaitStepMs < 10 ? timings.cancelWaitStepMs : 10);
    }
    requestOpen_ = false;
    releaseTransfer();
    MutexLock responseHold(responseMutex_);
    headers_.clear();
    haveResponse_ = false;
    return true;
}

bool HttpDownloader::checkByteRangeSupport(uint64_t size, bool forceHead) {
    bool haveHead = false;
    {
        MutexLock hold(responseMutex_);
        haveHead = haveResponse_;
    }
    // A HEAD is sent when forced or when no answer is held yet; its failure ends the check.
    if (forceHead || !haveHead) {
        if (!createAndSendRequest(preference_ != nullptr ? preference_->path : "")) {
            return false;
        }
    }
    std::string acceptRanges;
    getResponseHeaderValue("Accept-Ranges", acceptRanges);
    DLE_TRACE("Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the Firewall/Proxy is there "
              "in network",
              acceptRanges.c_str());
    // Fewer than two bytes leave no last two bytes to ask for, so support is assumed.
    if (size < 2) {
        return true;
    }
    const EngineTimings& timings = engineTimings();
    const auto started = std::chrono::steady_clock::now();
    // Each attempt's exchange gets the whole probe's deadline, probeMaxSeconds from now.
    setDeadline(started + std::chrono::seconds(timings.probeMaxSeconds));
    ErrorHandler policy;
    probing_ = true;
    bool answered = false;
    for (uint32_t attempt = 1; !answered; ++attempt) {
        requestOpen_ = false;  // each attempt is a new request, never the failed stream again
        // Asks for the last two bytes: size 1000 gives 998-999. readData takes one byte, so the
        // other may spill and is never read.
        bool failed = !openRangeRequest(size - 2, size - 1);
        char byte = 0;
        int result = kReadFailed;
        while (!failed) {
            uint32_t length = 0;
            result = readData(&byte, length, 1);
            // Data of length 0 means nothing arrived yet, so the read is repeated after a short
            // sleep.
            if (result == kReadData && length == 0) {
                sleepMs(timings.readTurnSleepMs);
                continue;
            }
            break;
        }
        failed = failed || result == kReadFailed || result == kReadNotInitialized;
        if (!failed) {
            answered = true;
            break;
        }
        if (cancelled_.load()) {
            break;
        }
        ErrorRecord record;
        getLastError(record);
        // ErrorHandler decides from the recorded error whether the probe is retried; anything but
        // Retry ends it.
        if (policy.handleError(record) != flat(EngineErrorAction::Retry)) {
            break;
        }
        DLE_WARN("Byte-Range Call: some intermittent error while fetching remote file size. Retrying now. Error code "
                 "is %d and error type is %d",
                 record.nativeCode, record.errorType);
        sleepMs(timings.probeRetrySleepMs);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        // The attempt and time limits are checked only after the retry sleep, so that sleep counts
        // toward probeMaxSeconds.
        if (attempt >= timings.probeMaxAttempts || seconds >= timings.probeMaxSeconds) {
            DLE_WARN("Byte-Range Call: Retry Count: %d reached for byte and total time taken in seconds is %d",
                     static_cast<int>(attempt), static_cast<int>(seconds));
            break;
        }
    }
    // The probe's settings are undone whatever happened, so later requests have no deadline and
    // read whole bodies.
    probing_ = false;
    setDeadline(std::chrono::steady_clock::time_point::max());
    stopAfterHeaders_ = false;
    requestOpen_ = false;
    if (!answered) {
        return false;
    }
    const std::string status = std::to_string(getStatusCode());
    std::string contentLength;
    getResponseHeaderValue("Content-Length", contentLength);
    // Support needs exactly 206 and a Content-Length of "2", compared as text. A server that
    // ignored the range answered 200, which the probe took without its body, and so ends here with
    // false.
    if (status == "206" && contentLength == "2") {
        return true;
    }
    DLE_WARN("Status Code: %s and Content-Length: %s does not match the criteria of byte range acceptance by server",
             status.c_str(), contentLength.c_str());
    return false;
}
