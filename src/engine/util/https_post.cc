/*
 * Sends one POST on the calling thread, with a new libcurl handle for each call. While
 * curl_easy_perform runs, it passes the answer block by block to https_write_callback, which
 * appends to the caller's string and can stop the transfer through its return value.
 */
#include "engine/util/https_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/logging.h"

namespace oxa {

namespace {

void EnsureCurlGlobalInit() {
  // Global set-up is not thread-safe in every libcurl, so concurrent first posts wait here for a
  // single run.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

size_t https_write_callback(char* data, size_t size, size_t count, void* userdata) {
  size_t bytes = size * count;
  VLOG(1) << "oxa::https_write_callback size: " << size << " count: " << count;
  auto* response = static_cast<std::string*>(userdata);
  // Subtracting cannot wrap: the string starts empty and grows only here, so it never exceeds the
  // limit. With 10 bytes left, a block of 11 returns 0, which libcurl takes as a write error.
  if (bytes > kHttpsMaxResponseBytes - response->size()) return 0;
  response->append(data, bytes);
  return bytes;
}

int32_t https_post(const std::string& url, const std::string& body, std::string* response,
                   int64_t total_timeout_ms) {
  LOG(INFO) << "oxa::https_post" << ", url: " << url;
  EnsureCurlGlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    LOG(INFO) << "oxa::https_post" << ", curl_easy_init fail!";
    return -1;
  }
  response->clear();
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The explicit size lets the body contain NUL bytes. libcurl does not copy POSTFIELDS, so |body|
  // must stay unchanged until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &https_write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, response);
  // The body carries the PIN hash: never over plain HTTP, never elsewhere.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kHttpsConnectTimeoutMs));
  // The lower bound matters because libcurl reads 0 as no time-out: 0 becomes 1 ms, and 60000
  // becomes 30000.
  int64_t total = std::clamp<int64_t>(total_timeout_ms, 1, kHttpsTotalTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total));
  // Module threads have no signal handling of their own.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    LOG(INFO) << "oxa::https_post" << ", curl_easy_perform fail: " << curl_easy_strerror(code)
              << "(" << static_cast<int>(code) << ")";
    // A body cut short is no answer.
    response->clear();
    return -1;
  }
  LOG(INFO) << "oxa::https_post" << ", resp: ";
  return 0;
}

}  // namespace oxa
