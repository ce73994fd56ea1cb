// libcurl links, speaks TLS through OpenSSL, and performs a transfer.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// Fetches a local file through a file URL, with Append collecting the received bytes in a string,
// after checking which TLS library curl reports. Append returns the full byte count because
// libcurl treats any other value as a write error.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST(CurlTest, LinksWithOpenSslAndTransfersAFile) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("OpenSSL"), std::string::npos)
      << info->ssl_version;

  { std::ofstream("body.txt") << "hello over curl"; }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The working directory starts with a slash, so the URL has an empty host and an absolute path.
  const std::string url = std::string("file://") + cwd + "/body.txt";

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  // libcurl keeps this pointer, so body must outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  EXPECT_EQ(body, "hello over curl");
  EXPECT_STRNE(curl_easy_strerror(CURLE_COULDNT_CONNECT), "");
  curl_easy_cleanup(curl);
  curl_global_cleanup();
}

}  // namespace
