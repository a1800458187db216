// The test server's request log read back: each request with the connection that carried it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/HttpTestServer.h"

namespace test_support {

struct ServedRequest {
    int64_t connection = -1;  // the server's number of the connection, in the order it accepted them
    std::string method;
    std::string target;  // the request line's target as sent: path and query, escapes and all
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    bool tlsResumed = false;                                   // its connection resumed an earlier TLS session

    // The values of every field of that name (any case).
    std::vector<std::string> fields(const std::string& name) const {
        std::vector<std::string> values;
        for (const auto& [field, value] : headers) {
            if (field.size() == name.size() && std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                values.push_back(value);
            }
        }
        return values;
    }
    std::string field(const std::string& name) const {
        const std::vector<std::string> values = fields(name);
        return values.empty() ? std::string() : values.front();
    }
};

namespace served_requests_detail {

// Just enough JSON for the log: objects, arrays, strings, numbers, true, false, null.
class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    std::vector<ServedRequest> log() {
        std::vector<ServedRequest> requests;
        expect('[');
        if (peek() == ']') return requests;
        for (;;) {
            requests.push_back(entry());
            if (next() != ',') break;
        }
        return requests;
    }

private:
    ServedRequest entry() {
        ServedRequest request;
        expect('{');
        while (peek() != '}') {
            const std::string key = string();
            expect(':');
            if (key == "connection") {
                request.connection = number();
            } else if (key == "method") {
                request.method = string();
            } else if (key == "target") {
                request.target = string();
            } else if (key == "path") {
                request.path = string();
            } else if (key == "tls_resumed") {
                skipBlanks();
                request.tlsResumed = text_.compare(at_, 4, "true") == 0;
                skipValue();
            } else if (key == "headers") {
                expect('[');
                while (peek() != ']') {
                    expect('[');
                    std::string name = string();
                    expect(',');
                    std::string value = string();
                    expect(']');
                    request.headers.emplace_back(std::move(name), std::move(value));
                    if (peek() == ',') next();
                }
                next();
            } else {
                skipValue();
            }
            if (peek() == ',') next();
        }
        next();
        return request;
    }

    void skipValue() {
        const char c = peek();
        if (c == '"') {
            string();
        } else if (c == '[' || c == '{') {
            const char close = c == '[' ? ']' : '}';
            next();
            while (peek() != close) {
                if (c == '{') {
                    string();
                    expect(':');
                }
                skipValue();
                if (peek() == ',') next();
            }
            next();
        } else {
            while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']') ++at_;
        }
    }

    int64_t number() {
        skipBlanks();
        char* end = nullptr;
        const int64_t value = std::strtoll(text_.c_str() + at_, &end, 10);
        at_ = static_cast<size_t>(end - text_.c_str());
        return value;
    }

    std::string string() {
        expect('"');
        std::string value;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            if (c == '\\' && at_ < text_.size()) {
                const char escaped = text_[at_++];
                switch (escaped) {
                    case 'n': c = '\n'; break;
                    case 'r': c = '\r'; break;
                    case 't': c = '\t'; break;
                    case 'u':
                        // Only what json.dumps escapes of ASCII reaches here; wider characters are not needed.
                        c = static_cast<char>(std::strtol(text_.substr(at_, 4).c_str(), nullptr, 16));
                        at_ += 4;
                        break;
                    default: c = escaped; break;
                }
            }
            value += c;
        }
        ++at_;
        return value;
    }

    void skipBlanks() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    char peek() {
        skipBlanks();
        return at_ < text_.size() ? text_[at_] : '\0';
    }
    char next() {
        const char c = peek();
        if (at_ < text_.size()) ++at_;
        return c;
    }
    void expect(char c) {
        if (next() != c) at_ = text_.size();  // a malformed log reads as ending here
    }

    const std::string& text_;
    size_t at_ = 0;
};

}  // namespace served_requests_detail

// Every request the server logged since its log was last cleared, in arrival order.
inline std::vector<ServedRequest> servedRequests(HttpTestServer& server) {
    const std::string text = server.requestLog();
    return served_requests_detail::Reader(text).log();
}

// The connections that carried the requests for `path` (every path when empty).
inline std::set<int64_t> connectionsFor(const std::vector<ServedRequest>& requests, const std::string& path = "") {
    std::set<int64_t> connections;
    for (const auto& request : requests) {
        if (path.empty() || request.path == path) connections.insert(request.connection);
    }
    return connections;
}

}  // namespace test_support
