// Proxy snapshots for the engine's requests.
#include "download/ProxySettingsHolder.h"

#include <algorithm>

#include "download/EngineResults.h"
#include "platform/Url.h"

namespace {

// A proxy as it is remembered: scheme (libcurl's http when none is given), host and port; never the
// user name and password its URL may carry.
std::string proxyIdentity(const std::string& proxyUrl) {
    const platform::Url url = platform::splitUrl(proxyUrl);
    std::string scheme = url.scheme.empty() ? std::string("http") : url.scheme;
    // The lowercasing is plain ASCII, done by hand so the locale cannot change the result.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const std::string host = url.bracketed ? "[" + url.hostLowerCase() + "]" : url.hostLowerCase();
    return scheme + "://" + host + ":" + url.portText;
}

}  // namespace

void ProxyManager::obtainProxySettings() {
    // The environment is read before the lock is taken, so readers are not held up. Swapping the
    // pointer leaves the old snapshot alive for anyone still holding a copy.
    auto fresh = platform::ProxySettings::fromEnvironment();
    MutexLock hold(mutex_);
    settings_ = std::move(fresh);
}

std::shared_ptr<const platform::ProxySettings> ProxyManager::gProxyDict() {
    MutexLock hold(mutex_);
    return settings_;
}

// A null preference is reported as InvalidInput marked retryable. The manager is built outside the
// lock because its constructor reads the environment.
bool ProxySettingsHolder::init(const DownloadSessionPreference* preference, DownloadErrorInfo& error) {
    if (preference == nullptr) {
        error.errorType = flat(EngineErrorCode::InvalidInput);
        error.retryable = 1;
        error.message = "Input preference is null";
        return false;
    }
    auto manager = std::make_shared<ProxyManager>();
    MutexLock hold(mutex_);
    preference_ = preference;
    manager_ = std::move(manager);
    return true;
}

// Only the manager is replaced; proxiesThatAsked_ survives, so a resumed download keeps offering
// credentials to the same proxies.
void ProxySettingsHolder::reset() {
    auto manager = std::make_shared<ProxyManager>();
    MutexLock hold(mutex_);
    manager_ = std::move(manager);
}

std::shared_ptr<ProxyManager> ProxySettingsHolder::getProxyManager() {
    MutexLock hold(mutex_);
    return manager_;
}

void ProxySettingsHolder::release() {
    MutexLock hold(mutex_);
    manager_.reset();
}

std::shared_ptr<const platform::ProxySettings> ProxySettingsHolder::currentSettings() {
    // The manager is copied out under the holder's lock and queried after it is released, so a
    // concurrent release() cannot free it mid-call.
    std::shared_ptr<ProxyManager> manager = getProxyManager();
    return manager ? manager->gProxyDict() : nullptr;
}

void ProxySettingsHolder::rememberProxyAsked(const std::string& proxyUrl) {
    std::string identity = proxyIdentity(proxyUrl);
    MutexLock hold(mutex_);
    proxiesThatAsked_.insert(std::move(identity));
}

// Lookup uses the same identity as rememberProxyAsked, so URLs differing only in credentials or
// letter case match.
bool ProxySettingsHolder::proxyHasAsked(const std::string& proxyUrl) {
    const std::string identity = proxyIdentity(proxyUrl);
    MutexLock hold(mutex_);
    return proxiesThatAsked_.count(identity) != 0;
}
