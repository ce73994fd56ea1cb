/*
 * Turns the oldest entry of the calling thread's OpenSSL error queue into text, and discards later
 * entries so they are not blamed on another failure.
 */
#include "quic/crypto/openssl_error.h"

#include <openssl/err.h>

#include <cstdio>

#include "base/logging.h"

namespace net {

std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    LOG(ERROR) << "ERR_error_string return error\n\n\n";
    return {};
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  char number[40];
  std::snprintf(number, sizeof(number), " err_no:%lu ", code);
  return std::string(text) + number;
}

}  // namespace net
