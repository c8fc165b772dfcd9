// Any file given as a certificate, key or CA file: a record or one of the documented
// failures, never a crash or a leak. The input is written to a file, as a user's would be.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "comm/tls/material.hpp"

namespace comm = molvex::comm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char tmpl[] = "/tmp/molvex-pem-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(tmpl);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  auto certs = comm::load_cert_pem(path);
  if (!certs && !certs.error().text().starts_with("parse cert PEM: ")) std::abort();
  auto key_only = comm::TlsConfig::from_files(std::nullopt, path, std::nullopt);
  if (!key_only) {
    const auto& t = key_only.error().text();
    if (t != "no private key in PEM" && !t.starts_with("parse key PEM: ")) std::abort();
  }
  auto all = comm::TlsConfig::from_files(path, std::nullopt, path);
  if (!all) {
    const auto& t = all.error().text();
    if (!t.starts_with("parse cert PEM: ") && !t.starts_with("add CA cert: ")) std::abort();
  }
  return 0;
}
