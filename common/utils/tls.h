// Checks of PEM certificate material before it is handed to a TLS stack, so
// an unusable file fails with a clear error at once. Stateless; any thread.
#pragma once

#include <string_view>

#include "common/base/error.h"

namespace orveld::utils {

// True when the bundle holds at least one PEM certificate that parses.
bool HasPemCertificate(std::string_view pem);

// The certificate and private key parse and belong together; errors read
// "tls: failed to find any PEM data in certificate input", "... key input",
// "tls: private key does not match public key".
Result<> CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace orveld::utils
