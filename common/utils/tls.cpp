/*
 * Uses OpenSSL to parse PEM text held in memory, telling whether a bundle holds a certificate and
 * whether a certificate and private key belong together. Both functions read through read-only
 * memory BIOs and free everything they parsed. They also clear the thread's OpenSSL error queue
 * before returning, so parse failures are not left queued for later OpenSSL calls.
 */
#include "common/utils/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace orveld::utils {

// True when the bundle holds at least one PEM certificate that parses.
bool HasPemCertificate(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  bool found = false;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    found = true;
    X509_free(x);
  }
  BIO_free(bio);
  // Reading to the end of the data queues an error even when certificates were found.
  ERR_clear_error();
  return found;
}

// Checks that the certificate and key files form a usable pair.
Result<> CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kb);
  Result<> r;
  // The certificate is checked first, so when both inputs fail only the certificate error is
  // returned.
  if (cert == nullptr) {
    r = Err("tls: failed to find any PEM data in certificate input");
  } else if (key == nullptr) {
    r = Err("tls: failed to find any PEM data in key input");
  } else if (X509_check_private_key(cert, key) != 1) {
    r = Err("tls: private key does not match public key");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return r;
}

}  // namespace orveld::utils
