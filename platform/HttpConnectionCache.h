// The connections one thread keeps open between its HTTP exchanges.
#pragma once

#include <memory>

namespace platform {

class HttpTransfer;

// Lets an exchange go out on a connection an earlier one left open: same server (scheme, host,
// port), same proxy, same credentials; over HTTPS the TLS session comes with the connection, and
// a new connection to a server seen before resumes its TLS session. A connection that failed,
// that an exchange left before its end (a cancel, a callback that refused the answer), or that
// the server closed is never used again. An exchange ended by its own side closes only its own
// connection; a failure of the transport (a reset, a timeout, a TLS error) closes every kept one
// and forgets the TLS sessions, and so does a change of credentials.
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
