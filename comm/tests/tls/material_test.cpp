#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "comm/tls/material.hpp"
#include "comm/tls/openssl_util.hpp"
#include "tls/tls_files.hpp"

namespace comm = molvex::comm;
using comm::Owned;
using molvex::testing::TempDir;

namespace {

using X509Ptr = Owned<X509, X509_free>;

X509Ptr parse_pem_cert(const std::string& pem) {
  Owned<BIO, BIO_free> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

comm::DerBytes der_of(X509* c) {
  unsigned char* out = nullptr;
  int n = i2d_X509(c, &out);
  comm::DerBytes d(out, out + n);
  OPENSSL_free(out);
  return d;
}

std::pair<std::string, std::string> mint(const std::vector<std::string>& names) {
  auto r = comm::generate_self_signed_pems(names);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::pair<std::string, std::string>{};
}

// The key of a minted pair in the traditional SEC1 form ("EC PRIVATE KEY").
std::string sec1_pem(const std::string& pkcs8_pem) {
  Owned<BIO, BIO_free> in(BIO_new_mem_buf(pkcs8_pem.data(), static_cast<int>(pkcs8_pem.size())));
  Owned<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  Owned<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

const char* kGarbageCert = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n";
const char* kBadBase64 = "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n";
const char* kNoEndLine = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n";

TEST(TlsConfig, FailuresCarryTheirTexts) {
  TempDir dir;
  auto [cert, key] = mint({"127.0.0.1"});
  std::string cert_path = dir.write("cert.pem", cert);
  std::string certs_only = dir.write("certs-only.pem", cert + cert);
  std::string missing = dir.file("missing \"q\".pem");
  std::string bad_b64 = dir.write("bad-b64.pem", kBadBase64);
  std::string no_end = dir.write("no-end.pem", kNoEndLine);
  std::string bad_key = dir.write("bad-key.pem", "-----BEGIN PRIVATE KEY-----\n!!!\n-----END PRIVATE KEY-----\n");
  std::string ca_bad_second = dir.write("ca-bad.pem", cert + kGarbageCert);
  using P = std::optional<std::string>;
  struct Case {
    const char* what;
    P cert, key, ca;
    std::string prefix;
    bool exact;
  };
  const Case cases[] = {
      {"missing cert file", missing, {}, {}, "open \"" + dir.file("missing \\\"q\\\".pem") + "\": No such file", false},
      {"missing key file", cert_path, missing, {}, "open \"" + dir.file("missing \\\"q\\\".pem") + "\": No such file", false},
      {"missing CA file", {}, {}, missing, "open \"", false},
      {"bad base64 in cert", bad_b64, {}, {}, "parse cert PEM: ", false},
      {"begin line without end in cert", no_end, {}, {}, "parse cert PEM: ", false},
      {"bad base64 in CA", {}, {}, bad_b64, "parse cert PEM: ", false},
      {"bad base64 in key", {}, bad_key, {}, "parse key PEM: ", false},
      {"begin line without end in key", {}, no_end, {}, "parse key PEM: ", false},
      {"key file of certificates only", {}, certs_only, {}, "no private key in PEM", true},
      {"empty key file", {}, dir.write("empty.pem", ""), {}, "no private key in PEM", true},
      {"undecodable CA certificate after a good one", {}, {}, ca_bad_second, "add CA cert: ", false},
  };
  for (const auto& c : cases) {
    auto r = comm::TlsConfig::from_files(c.cert, c.key, c.ca);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), comm::CommError::Kind::Io) << c.what;
    const std::string& text = r.error().text();
    if (c.exact) {
      EXPECT_EQ(text, c.prefix) << c.what;
    } else {
      EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.what << ": " << text;
      EXPECT_GT(text.size(), c.prefix.size()) << c.what << ": the library's own text follows";
    }
  }
  EXPECT_EQ(comm::TlsConfig::from_files({}, {}, ca_bad_second).error().display().rfind("io error: add CA cert: ", 0), 0u);
}

TEST(TlsConfig, NoPathsGiveAnEmptyClientOnlyRecord) {
  auto r = comm::TlsConfig::from_files({}, {}, {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->cert_chain);
  EXPECT_FALSE(r->key);
  EXPECT_FALSE(r->server_name_override);
  EXPECT_FALSE(r->require_client_auth);
  ASSERT_TRUE(r->roots);
  EXPECT_TRUE(r->roots->empty());
}

TEST(TlsConfig, ReadsChainKeyAndRootsInFileOrder) {
  TempDir dir;
  auto [leaf, leaf_key] = mint({"leaf"});
  auto [issuer, issuer_key] = mint({"issuer"});
  // Text outside sections and other labels are skipped; certificates keep their order.
  std::string chain = "preamble\n" + leaf + leaf_key + "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" + issuer;
  std::string key_file = dir.file("key.pem");
  // A certificate first, then the key, then a malformed section that must never be read.
  ASSERT_EQ(comm::write_private_key_file(key_file, leaf + leaf_key + kBadBase64), std::nullopt);
  auto r = comm::TlsConfig::from_files(dir.write("chain.pem", chain), key_file, dir.write("ca.pem", issuer + leaf));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->cert_chain);
  ASSERT_EQ(r->cert_chain->size(), 2u);
  EXPECT_EQ((*r->cert_chain)[0], der_of(parse_pem_cert(leaf).get()));
  EXPECT_EQ((*r->cert_chain)[1], der_of(parse_pem_cert(issuer).get()));
  ASSERT_TRUE(r->key);
  EXPECT_EQ(r->key->encoding, comm::KeyEncoding::Pkcs8);
  EXPECT_EQ(r->roots->size(), 2u);
  EXPECT_FALSE(r->require_client_auth);
  EXPECT_FALSE(r->server_name_override);
}

TEST(TlsConfig, FirstKeyWinsWhateverItsEncoding) {
  TempDir dir;
  auto [c1, k1] = mint({});
  auto [c2, k2] = mint({});
  std::string sec1 = sec1_pem(k1);
  ASSERT_EQ(sec1.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  std::string path = dir.file("two-keys.pem");
  ASSERT_EQ(comm::write_private_key_file(path, sec1 + k2), std::nullopt);
  auto r = comm::TlsConfig::from_files({}, path, {});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->key);
  EXPECT_EQ(r->key->encoding, comm::KeyEncoding::Sec1);
  // The SEC1 key is the first one: its DER is that of the first section.
  const unsigned char* p = r->key->der.data();
  Owned<EVP_PKEY, EVP_PKEY_free> parsed(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(r->key->der.size())));
  ASSERT_TRUE(parsed);
  X509Ptr cert1 = parse_pem_cert(c1);
  EXPECT_EQ(X509_check_private_key(cert1.get(), parsed.get()), 1);
}

TEST(TlsConfig, SectionsOfOtherKindsAreNotErrors) {
  TempDir dir;
  auto [cert, key] = mint({});
  // A certificate file holding only a key, and an empty CA file.
  auto r = comm::TlsConfig::from_files(dir.write("key-as-cert.pem", key), {}, dir.write("empty-ca.pem", ""));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->cert_chain);
  EXPECT_TRUE(r->cert_chain->empty());
  EXPECT_TRUE(r->roots->empty());
  auto direct = comm::load_cert_pem(dir.write("both.pem", key + cert));
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->size(), 1u);
  EXPECT_EQ((*direct)[0], der_of(parse_pem_cert(cert).get()));
}

// ---- Self-signed certificates ---------------------------------------------------------

struct AltName {
  int type;
  std::string value;  // DNS text or raw address bytes
};

std::vector<AltName> alt_names(X509* c) {
  std::vector<AltName> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    out.push_back({type, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                     static_cast<size_t>(ASN1_STRING_length(v)))});
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(SelfSigned, CertificateCarriesTheNamesDatesSerialAndKey) {
  auto [cert_pem, key_pem] = mint({"10.0.0.5", "::1", "scheduler-host", "[::1]", "", "10.0.0.5"});
  X509Ptr c = parse_pem_cert(cert_pem);
  ASSERT_TRUE(c);
  EXPECT_EQ(X509_get_version(c.get()), X509_VERSION_3);

  auto names = alt_names(c.get());
  const std::string v4("\x0a\x00\x00\x05", 4);
  std::string v6(16, '\0');
  v6[15] = 1;
  std::vector<std::pair<int, std::string>> expected = {{GEN_IPADD, v4},        {GEN_IPADD, v6}, {GEN_DNS, "scheduler-host"},
                                                       {GEN_DNS, "[::1]"},    {GEN_DNS, ""},   {GEN_IPADD, v4}};
  ASSERT_EQ(names.size(), expected.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i].type, expected[i].first) << i;
    EXPECT_EQ(names[i].value, expected[i].second) << i;
  }
  // subjectAltName is the only extension.
  ASSERT_EQ(X509_get_ext_count(c.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(c.get(), 0))), NID_subject_alt_name);

  // 1975 is a UTCTime, 4096 a GeneralizedTime.
  const ASN1_TIME* nb = X509_get0_notBefore(c.get());
  const ASN1_TIME* na = X509_get0_notAfter(c.get());
  EXPECT_EQ(ASN1_STRING_type(nb), V_ASN1_UTCTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(nb))), "750101000000Z");
  EXPECT_EQ(ASN1_STRING_type(na), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(na))), "40960101000000Z");

  // Issuer and subject: the one common name.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c.get()), X509_get_issuer_name(c.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(c.get())), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, comm::kSelfSignedCommonName);

  // P-256, signed by its own key with ECDSA-SHA256, and the key text is that key.
  EVP_PKEY* pub = X509_get0_pubkey(c.get());
  char group[32] = {};
  size_t glen = 0;
  EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(c.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(c.get(), pub), 1);
  Owned<BIO, BIO_free> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Owned<EVP_PKEY, EVP_PKEY_free> priv(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(priv);
  EXPECT_EQ(X509_check_private_key(c.get(), priv.get()), 1);

  // Serial: the first 20 bytes of SHA-256 over the uncompressed point, top bit cleared.
  unsigned char point[65];
  size_t plen = 0;
  ASSERT_TRUE(EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &plen));
  ASSERT_EQ(plen, 65u);
  EXPECT_EQ(point[0], 0x04);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, plen, digest);
  digest[0] &= 0x7f;
  Owned<BIGNUM, BN_free> want(BN_bin2bn(digest, 20, nullptr));
  Owned<BIGNUM, BN_free> got(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.get()), nullptr));
  EXPECT_EQ(BN_cmp(want.get(), got.get()), 0);
  EXPECT_FALSE(BN_is_negative(got.get()));
}

TEST(SelfSigned, NoNamesMeansNoExtensionsAtAll) {
  auto [cert_pem, key_pem] = mint({});
  X509Ptr c = parse_pem_cert(cert_pem);
  ASSERT_TRUE(c);
  EXPECT_EQ(X509_get_ext_count(c.get()), 0);
  EXPECT_EQ(X509_get_version(c.get()), X509_VERSION_3);
  EXPECT_EQ(X509_verify(c.get(), X509_get0_pubkey(c.get())), 1);
}

TEST(SelfSigned, PemTextsAreLineFeedSixtyFourColumns) {
  auto [cert_pem, key_pem] = mint({"a.example", "192.168.1.1"});
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  for (const std::string* text : {&cert_pem, &key_pem}) {
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n');
    EXPECT_EQ(text->find('\r'), std::string::npos);
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      std::string line = text->substr(start, end - start);
      EXPECT_FALSE(line.empty());
      if (line.rfind("-----", 0) != 0) {
        EXPECT_LE(line.size(), 64u) << line;
      }
      start = end + 1;
    }
  }
}

TEST(SelfSigned, EveryCallMintsANewKeyAndSerial) {
  auto [c1, k1] = mint({"h"});
  auto [c2, k2] = mint({"h"});
  EXPECT_NE(k1, k2);
  X509Ptr x1 = parse_pem_cert(c1), x2 = parse_pem_cert(c2);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x1.get()), X509_get0_serialNumber(x2.get())), 0);
}

TEST(SelfSigned, NonAsciiNameFailsTheWholeCall) {
  auto r = comm::generate_self_signed_pems({"ok-host", "h\xc3\xa9llo"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), comm::CommError::Kind::Io);
  EXPECT_EQ(r.error().text().rfind("x509 generator: ", 0), 0u) << r.error().text();
}

// ---- Key files ------------------------------------------------------------------------

TEST(KeyFile, WrittenOwnerOnlyAndNeverThroughLinksOrOverFiles) {
  TempDir dir;
  auto [cert, key] = mint({});
  mode_t old = ::umask(0);  // the file must be 0600 whatever the umask lets through
  std::string path = dir.file("key.pem");
  auto written = comm::write_private_key_file(path, key);
  ::umask(old);
  ASSERT_EQ(written, std::nullopt) << *written;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto loaded = comm::TlsConfig::from_files({}, path, {});
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->key);

  // An existing file, and a link to a file someone else prepared, are both refused and
  // left as they were.
  std::string target = dir.write("planted.pem", "planted");
  std::string link = dir.file("link.pem");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& p : {path, target, link}) {
    auto r = comm::write_private_key_file(p, key);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->rfind("create \"", 0), 0u) << *r;
  }
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "planted");
}

}  // namespace
