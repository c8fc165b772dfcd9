/*
 * Picks the newest error on the thread's OpenSSL queue, empties the queue and words that error, by
 * its reason if known.
 */
#include "comm/tls/openssl_util.hpp"

#include <openssl/err.h>

namespace molvex::comm {

std::string openssl_error_text() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(e)) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace molvex::comm
