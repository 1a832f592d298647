/*
 * Creates and checks the PEM file the web console serves TLS with. refreshWebServerFiles goes
 * through ensureCertificateFile, which test-loads a file that exists or has makeCertificateFile
 * generate a key, sign a certificate, turn both into PEM text in memory and write that text to
 * disk. The OpenSSL objects sit in unique_ptr types, so early returns free them. Failures end as a
 * result code and a log line.
 */
#include "scheduler/service/console_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>

#include "engine/foundation/config/paths.h"
#include "platform/fs/files.h"
#include "platform/host/identity.h"
#include "scheduler/service/service_log.h"

namespace vorn::service {

namespace {

constexpr int kKeyBits = 2048;
// Ten years of 366 days each come to 316,224,000 seconds, which still fits a 32-bit long.
constexpr long kValidSeconds = 10L * 366 * 24 * 3600;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::string lastSslError() {
  // OpenSSL queues errors per thread and this takes the oldest one. The rest are dropped so that a
  // later failure does not report them as its own.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no further detail";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject because it signs itself. X509_add_ext stores
  // a copy, so ext is still freed here.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A host name that may stand in a certificate's names: letters, digits, '-'
// and '.' only.
std::string certificateHostName() {
  std::string host = platform::hostName();
  // One unfit character replaces the whole name: "my_pc" becomes "localhost". The name is later
  // pasted into a comma-separated list of alternative names, where a comma would start another
  // entry.
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return "localhost";
  return host.empty() ? "localhost" : host;
}

CertPtr selfSignedCertificate(EVP_PKEY* key, const std::string& product) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  const std::string host = certificateHostName();
  uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // With the top bit cleared the serial has 127 random bits, and its encoded integer needs no
  // leading zero byte, so it stays within 16 bytes.
  serial[0] &= 0x7F;
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // This pointer belongs to the certificate: entries added through it change the subject in place,
  // and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string org = product + " web console";
  // The chain stops at the first step that fails. Version value 2 means X.509 v3, which extensions
  // require. Validity starts an hour in the past, so a client whose clock runs slightly behind
  // accepts the certificate. The issuer is copied from the subject once both entries are in it,
  // and signing must stay last because the signature covers everything set before it.
  const bool ok =
      bn && X509_set_version(cert.get(), 2) == 1 && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) && X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) &&
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
      addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
      addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      addExtension(cert.get(), NID_subject_alt_name, "DNS:" + host + ",DNS:localhost,IP:127.0.0.1,IP:::1") &&
      X509_sign(cert.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

// The PEM text of key and certificate; empty on failure.
std::string pemText(EVP_PKEY* key, X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the key is written unencrypted and can be loaded without a passphrase.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(bio.get(), cert) != 1)
    return {};
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating zero, so the text is copied by
  // length before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

[[nodiscard]] int makeCertificateFile(const ServiceIdentity& id) {
  // Each step runs only when the one before it gave a result, so the single test for an empty pem
  // covers all three.
  KeyPtr key(EVP_RSA_gen(kKeyBits));
  CertPtr cert = key ? selfSignedCertificate(key.get(), id.productName) : nullptr;
  std::string pem = cert ? pemText(key.get(), cert.get()) : std::string();
  if (pem.empty()) {
    printServiceLog(kSvcError, "ERROR: the console's key and certificate could not be made: %s\n",
                    lastSslError().c_str());
    return kCertificateNotMade;
  }
  // Checked once more right before the write: a file that appeared meanwhile wins.
  if (platform::pathExists(id.certificateFile)) return ensureCertificateFile(id);
  const platform::FileResult written = platform::writeFileAtomic(id.certificateFile, pem, 0600);
  // Wiped before the result is examined, so a failed write clears the key text from this string
  // too.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!written.ok()) {
    printServiceLog(kSvcError, "ERROR: the console's certificate file \"%s\" could not be written (error %u)\n",
                    written.path.c_str(), written.code);
    return kCertificateNotMade;
  }
  printServiceLog(kSvcInfo, "Made the console's key and certificate in \"%s\"\n", id.certificateFile.c_str());
  return kCertificateReady;
}

}  // namespace

bool certificateFileLoads(const std::string& path, std::string& why) {
  // Errors left by earlier calls are cleared first, so that why describes this load.
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    why = lastSslError();
    return false;
  }
  // The certificate must be the first one in the file; further ones are taken as its chain. The
  // key may stand before or after them, as the PEM reader skips blocks of other kinds.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), path.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    why = lastSslError();
    return false;
  }
  return true;
}

int ensureCertificateFile(const ServiceIdentity& id) {
  // makeCertificateFile calls back here when a file appears while it works; that second pass then
  // checks the new file instead of making one.
  if (!platform::pathExists(id.certificateFile)) return makeCertificateFile(id);
  std::string why;
  if (certificateFileLoads(id.certificateFile, why)) return kCertificateReady;
  printServiceLog(kSvcError,
                  "ERROR: the console's certificate file \"%s\" holds no matching key and certificate (%s); it is "
                  "left as it is\n",
                  id.certificateFile.c_str(), why.c_str());
  return kCertificateUnusable;
}

int refreshWebServerFiles(const ServiceIdentity& id) {
  // The folder is attempted even when the certificate failed, and a folder failure is only logged:
  // rc speaks for the certificate alone.
  const int rc = ensureCertificateFile(id);
  const uint32_t made = createDirectoryPath(id.wwwFolder);
  if (made != 0 && made != 183)
    printServiceLog(kSvcError, "ERROR: the console's folder \"%s\" could not be made (error %u)\n",
                    id.wwwFolder.c_str(), made);
  return rc;
}

}  // namespace vorn::service
