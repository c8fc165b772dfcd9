/*
 * Moves TLS credentials between PEM text and DER bytes, in both directions. Reading goes from a
 * file to its whole text, then through a section walker that picks certificates or the first key,
 * and ends in a TlsConfig; root certificates are parsed once to prove they load, while the chain
 * and the key are passed on unparsed. Writing makes a fresh key and certificate as PEM texts and
 * can put a key into a new file. The OpenSSL error queue is cleared before a run of calls, so that
 * an older failure is not reported.
 */
#include "comm/tls/material.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "comm/comm/settings.hpp"
#include "comm/tls/openssl_util.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::comm {

namespace {

std::string errno_text(int err) {
  return os_error_text(boost::system::error_code(err, boost::system::system_category()));
}

// The whole file, or "open \"path\": <system error>".
CommResult<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CommError::io("open " + debug_quoted(path) + ": " + errno_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return CommError::io("read " + debug_quoted(path) + ": " + errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct PemSection {
  std::string label;
  DerBytes der;
};

// Walks the PEM sections of a text one at a time; text outside sections is skipped.
class PemReader {
 public:
  // The memory BIO reads the text in place without copying it, so the text must outlive the
  // reader.
  explicit PemReader(const std::string& text)
      : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}

  // The next section, nullopt at the end, or the parser's error text.
  CommResult<std::optional<PemSection>> next() {
    ERR_clear_error();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      // Running out of input shows up as a missing start line, which is the normal end here; other
      // errors, such as bad base64, are real failures. An empty text therefore ends at once
      // without error.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::optional<PemSection>();
      }
      return CommError::io(openssl_error_text());
    }
    PemSection s{name, DerBytes(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return std::optional<PemSection>(std::move(s));
  }

 private:
  Owned<BIO, BIO_free> bio_;
};

CommResult<std::vector<DerBytes>> certs_in(const std::string& text) {
  std::vector<DerBytes> out;
  PemReader reader(text);
  for (;;) {
    auto s = reader.next();
    if (!s) return CommError::io("parse cert PEM: " + s.error().text());
    // The test above is for a parse error, this one for the end of the text. Without any
    // certificate the list is empty and still a success; use_identity later refuses an empty
    // chain.
    if (!*s) return out;
    if ((*s)->label == "CERTIFICATE") out.push_back(std::move((*s)->der));
  }
}

CommResult<std::shared_ptr<const PrivateKeyDer>> first_key_in(const std::string& text) {
  PemReader reader(text);
  for (;;) {
    auto s = reader.next();
    if (!s) return CommError::io("parse key PEM: " + s.error().text());
    if (!*s) return CommError::io("no private key in PEM");
    const std::string& label = (*s)->label;
    // A section with another label, such as the "EC PARAMETERS" that can precede an EC key, leaves
    // enc unset and the walk goes on.
    std::optional<KeyEncoding> enc;
    if (label == "RSA PRIVATE KEY") enc = KeyEncoding::Pkcs1;
    if (label == "PRIVATE KEY") enc = KeyEncoding::Pkcs8;
    if (label == "EC PRIVATE KEY") enc = KeyEncoding::Sec1;
    if (enc) {
      return std::shared_ptr<const PrivateKeyDer>(std::make_shared<PrivateKeyDer>(PrivateKeyDer{*enc, std::move((*s)->der)}));
    }
  }
}

// ---- Self-signed certificates ---------------------------------------------------------

const std::string kGenPrefix = "x509 generator: ";

CommError gen_error(const std::string& what) { return CommError::io(kGenPrefix + what); }

// One subjectAltName entry for `name`.
CommResult<GENERAL_NAME*> alt_name(const std::string& name) {
  unsigned char addr[16];
  int len = 0;
  if (name.find('\0') == std::string::npos) {
    if (::inet_pton(AF_INET, name.c_str(), addr) == 1) len = 4;
    else if (::inet_pton(AF_INET6, name.c_str(), addr) == 1) len = 16;
  }
  Owned<GENERAL_NAME, GENERAL_NAME_free> gn(GENERAL_NAME_new());
  if (len != 0) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    if (!ip || !ASN1_OCTET_STRING_set(ip, addr, len)) {
      ASN1_OCTET_STRING_free(ip);
      return gen_error(openssl_error_text());
    }
    // From here gn owns ip; before this call a failure has to free it by hand. The released entry
    // then belongs to the caller.
    GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, ip);
    return gn.release();
  }
  for (unsigned char c : name) {
    if (c >= 0x80) return gen_error("subject alternative name is neither an IP address nor ASCII: " + debug_quoted(name));
  }
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (!dns || !ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()))) {
    ASN1_IA5STRING_free(dns);
    return gen_error(openssl_error_text());
  }
  GENERAL_NAME_set0_value(gn.get(), GEN_DNS, dns);
  return gn.release();
}

std::string bio_text(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string> RootStore::add(const DerBytes& der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return openssl_error_text();
  // Only the bytes are kept; the parsed certificate was a check, and add_roots parses them again
  // for each context.
  roots_.push_back(der);
  return std::nullopt;
}

CommResult<std::vector<DerBytes>> load_cert_pem(const std::string& path) {
  auto text = read_file(path);
  if (!text) return text.error();
  return certs_in(*text);
}

CommResult<TlsConfig> TlsConfig::from_files(const std::optional<std::string>& cert_path,
                                            const std::optional<std::string>& key_path,
                                            const std::optional<std::string>& ca_path) {
  // Absent paths leave the defaults. Whether key and certificate belong together is not tested
  // here but in use_identity.
  TlsConfig cfg;
  if (cert_path) {
    auto chain = load_cert_pem(*cert_path);
    if (!chain) return chain.error();
    cfg.cert_chain = std::move(*chain);
  }
  if (key_path) {
    auto text = read_file(*key_path);
    if (!text) return text.error();
    auto key = first_key_in(*text);
    if (!key) return key.error();
    cfg.key = std::move(*key);
  }
  if (ca_path) {
    auto certs = load_cert_pem(*ca_path);
    if (!certs) return certs.error();
    auto store = std::make_shared<RootStore>();
    for (const auto& der : *certs) {
      if (auto err = store->add(der)) return CommError::io("add CA cert: " + *err);
    }
    cfg.roots = std::move(store);
  }
  return cfg;
}

CommResult<std::pair<std::string, std::string>> generate_self_signed_pems(const std::vector<std::string>& names) {
  ERR_clear_error();
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> alt(sk_GENERAL_NAME_new_null());
  for (const auto& n : names) {
    auto gn = alt_name(n);
    if (!gn) return gn.error();
    // The list takes over the entry, so a later bad name frees those already made along with alt.
    sk_GENERAL_NAME_push(alt.get(), *gn);
  }

  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  if (!key) return gen_error(openssl_error_text());
  // An uncompressed P-256 point is one format byte plus two 32-byte coordinates: 65 bytes.
  unsigned char point[65];
  size_t point_len = 0;
  if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                       &point_len) ||
      point_len != sizeof point) {
    return gen_error("cannot read the public key");
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, point_len, digest);
  // With the top bit set, DER would put a zero byte in front and need 21 bytes; a first byte of
  // 0xff becomes 0x7f.
  digest[0] &= 0x7f;  // a positive serial of at most 20 bytes

  Owned<X509, X509_free> cert(X509_new());
  Owned<BIGNUM, BN_free> serial_bn(BN_bin2bn(digest, 20, nullptr));
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
  // Times before 2050 are UTCTime, later ones GeneralizedTime: the X.509 setter picks that.
  Owned<ASN1_TIME, ASN1_TIME_free> not_before(ASN1_TIME_new());
  Owned<ASN1_TIME, ASN1_TIME_free> not_after(ASN1_TIME_new());
  Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  // The chain stops at the first failure, whose text is then read from the queue. Issuer and
  // subject get the same name, as a self-signed certificate needs.
  bool ok = cert && serial && not_before && not_after && name && X509_set_version(cert.get(), X509_VERSION_3) &&
            X509_set_serialNumber(cert.get(), serial.get()) &&
            ASN1_TIME_set_string_X509(not_before.get(), "19750101000000Z") &&
            ASN1_TIME_set_string_X509(not_after.get(), "40960101000000Z") &&
            X509_set1_notBefore(cert.get(), not_before.get()) && X509_set1_notAfter(cert.get(), not_after.get()) &&
            X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(kSelfSignedCommonName), -1, -1, 0) &&
            X509_set_subject_name(cert.get(), name.get()) && X509_set_issuer_name(cert.get(), name.get()) &&
            X509_set_pubkey(cert.get(), key.get());
  // Without names the extension is left out, since an empty list of alternative names is not
  // valid.
  if (ok && !names.empty()) ok = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) == 1;
  // Signing comes last because the signature covers the fields set before; it returns the
  // signature's length, hence the test for more than zero.
  if (ok) ok = X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return gen_error(openssl_error_text());

  Owned<BIO, BIO_free> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO, BIO_free> key_bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key PEM is unencrypted PKCS#8, the "PRIVATE KEY" form that
  // first_key_in accepts.
  if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return gen_error(openssl_error_text());
  }
  return std::make_pair(bio_text(cert_bio.get()), bio_text(key_bio.get()));
}

std::optional<std::string> write_private_key_file(const std::string& path, const std::string& pem) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Returning here leaves an existing file alone; the unlink below is reached only once this call
  // has created the file.
  if (fd < 0) return "create " + debug_quoted(path) + ": " + errno_text(errno);
  // The umask can only take bits away; set the mode explicitly all the same.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // write may take only part of the text: if 100 of 241 bytes go out, the next round starts at
  // offset 100 with 141 left.
  while (ok && done < pem.size()) {
    ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  int err = errno;
  // close can report a delayed write error; it counts only when nothing failed earlier, so the
  // first cause is the one told.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return std::nullopt;
  ::unlink(path.c_str());
  return "write " + debug_quoted(path) + ": " + errno_text(err);
}

}  // namespace molvex::comm
