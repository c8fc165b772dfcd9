// Small helpers over the OpenSSL C interface: owning handles and error texts.
#pragma once

#include <memory>
#include <string>

namespace molvex::comm {

template <class T, auto Free>
struct OpensslDeleter {
  void operator()(T* p) const noexcept { Free(p); }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, OpensslDeleter<T, Free>>;

// The reason of the most recent OpenSSL error on this thread ("unknown error" when the
// queue is empty); clears the queue.
std::string openssl_error_text();

}  // namespace molvex::comm
