// libFuzzer target: any bytes as the path of a URL the engine builds; what it sends is a legal URL,
// and building from it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "download/HttpDownloader.h"

namespace {

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

bool isHexDigit(char c) { return std::strchr("0123456789abcdefABCDEF", c) != nullptr && c != 0; }

std::string built(const std::string& path) {
    DownloadSessionPreference preference;
    preference.host = "h";
    preference.port = 80;
    preference.path = path;
    HttpDownloader downloader(nullptr, &preference);
    require(downloader.init(nullptr, &preference));
    return downloader.buildUrl("", "", true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const std::string url = built(path);
    const std::string prefix = "http://h/";
    require(url.compare(0, prefix.size(), prefix) == 0);
    for (size_t i = 0; i < url.size(); ++i) {
        const auto byte = static_cast<unsigned char>(url[i]);
        require(byte > 0x20 && byte < 0x7f && std::strchr("\"<>\\^`{|}", url[i]) == nullptr);
        if (url[i] == '%') {
            require(i + 2 < url.size() && isHexDigit(url[i + 1]) && isHexDigit(url[i + 2]));
        }
    }
    // An escaped path is never escaped twice.
    require(built(url.substr(prefix.size())) == url);
    return 0;
}
