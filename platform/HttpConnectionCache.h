// The connections one thread keeps open between its HTTP exchanges.
#pragma once

#include <memory>

namespace platform {

class HttpTransfer;

// Lets an exchange go out on a connection an earlier one left open: same server (scheme, host,
// port), same proxy, same credentials; over HTTPS the TLS session comes with the connection. A
// connection that failed, that an exchange left before its end (a cancel), or that the server
// closed is never used again, and a change of credentials closes every connection kept before it.
//
// It serves one exchange at a time: an exchange started while another holds it runs on
// connections of its own, as an exchange without a cache does. It belongs to one thread: the
// exchanges that use it run on that thread, and it outlives them. Only their cancel() may come
// from elsewhere.
class HttpConnectionCache {
public:
    HttpConnectionCache();
    ~HttpConnectionCache();
    HttpConnectionCache(const HttpConnectionCache&) = delete;
    HttpConnectionCache& operator=(const HttpConnectionCache&) = delete;

private:
    friend class HttpTransfer;
    struct Handles;
    std::unique_ptr<Handles> handles_;
};

}  // namespace platform
