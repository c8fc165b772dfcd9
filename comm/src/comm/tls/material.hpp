// The TLS material of one endpoint: its certificate chain, private key and trusted roots,
// read from PEM files or minted as a self-signed certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm/comm/error.hpp"

namespace molvex::comm {

using DerBytes = std::vector<uint8_t>;

enum class KeyEncoding : uint8_t { Pkcs1, Sec1, Pkcs8 };

struct PrivateKeyDer {
  KeyEncoding encoding;
  DerBytes der;
};

// Trusted root certificates. A root need not be self-signed: any certificate added here is
// a trust anchor for the chains it issued.
class RootStore {
 public:
  // Parses `der` and keeps it; the TLS library's error text when it does not parse.
  std::optional<std::string> add(const DerBytes& der);
  size_t size() const noexcept { return roots_.size(); }
  bool empty() const noexcept { return roots_.empty(); }
  const std::vector<DerBytes>& der() const noexcept { return roots_; }

 private:
  std::vector<DerBytes> roots_;
};

struct TlsConfig {
  std::optional<std::vector<DerBytes>> cert_chain;  // end-entity certificate first
  std::optional<std::string> server_name_override;
  std::shared_ptr<const RootStore> roots = std::make_shared<const RootStore>();
  std::shared_ptr<const PrivateKeyDer> key;  // null when absent
  bool require_client_auth = false;

  // Any path may be absent; the first failure is returned.
  static CommResult<TlsConfig> from_files(const std::optional<std::string>& cert_path,
                                          const std::optional<std::string>& key_path,
                                          const std::optional<std::string>& ca_path);
};

// Every "CERTIFICATE" section of a PEM file, in file order; other sections are skipped.
CommResult<std::vector<DerBytes>> load_cert_pem(const std::string& path);

// A new P-256 key and a self-signed certificate naming `names` (IP literals as addresses,
// other ASCII texts as DNS names): (certificate PEM, PKCS#8 key PEM).
CommResult<std::pair<std::string, std::string>> generate_self_signed_pems(const std::vector<std::string>& names);

// The common name of every self-signed certificate minted here.
inline constexpr const char* kSelfSignedCommonName = "molvex-self-signed";

// Writes a private key to a new file readable by its owner alone (mode 0600). Refuses to
// follow a symbolic link or to replace an existing file, so a key never lands in a file
// someone else prepared. On failure the text says why; a half-written file is removed.
std::optional<std::string> write_private_key_file(const std::string& path, const std::string& pem);

}  // namespace molvex::comm
