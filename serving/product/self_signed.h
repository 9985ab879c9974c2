// What the server's own certificates share, the OPC UA application's and the web page's: a
// self-signed version 3 certificate and its extensions. Called once at start by the part that
// makes its certificate; no state.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace serving::product {

// Sets `cert` up as its own issuer for `key`: CN `commonName`, O "Orvex", a random 159-bit
// serial, valid from a day back (for peers whose clocks run a little behind) for ten years.
// The caller adds its extensions and signs.
void setUpSelfSigned(X509* cert, EVP_PKEY* key, const std::string& commonName);

// Adds one extension in OpenSSL's configuration syntax ("critical,CA:FALSE"), the certificate
// being its own issuer; false when OpenSSL refuses the value.
bool addExtension(X509* cert, int nid, const std::string& value);

}  // namespace serving::product
