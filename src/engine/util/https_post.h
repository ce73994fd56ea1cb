// HTTPS POST over libcurl's easy interface: the provisioning request.
#ifndef ENGINE_UTIL_HTTPS_POST_H_
#define ENGINE_UTIL_HTTPS_POST_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace oxa {

// A silent server must not hold the calling module thread for ever.
constexpr int64_t kHttpsConnectTimeoutMs = 10000;
constexpr int64_t kHttpsTotalTimeoutMs = 30000;
// A provisioning answer is far smaller; a server that sends more is cut off
// instead of filling the memory within the time-out.
constexpr size_t kHttpsMaxResponseBytes = 16 * 1024 * 1024;

// POSTs |body| to |url| and leaves the response body in |response|.
// 0 when an exchange completed (whatever the HTTP status: the caller parses
// the body), -1 otherwise, with |response| then empty. A body longer than
// kHttpsMaxResponseBytes fails the exchange. Only https URLs are accepted, redirects are not
// followed, the peer certificate and host name must verify. The exchange
// ends after |total_timeout_ms| or kHttpsTotalTimeoutMs, whichever is
// smaller. Neither the body nor the response is logged: they carry keys.
int32_t https_post(const std::string& url, const std::string& body, std::string* response,
                   int64_t total_timeout_ms = kHttpsTotalTimeoutMs);

// libcurl write callback: appends the block to the std::string at |userdata|,
// or refuses it (returns 0) when it would pass kHttpsMaxResponseBytes.
size_t https_write_callback(char* data, size_t size, size_t count, void* userdata);

}  // namespace oxa

#endif  // ENGINE_UTIL_HTTPS_POST_H_
