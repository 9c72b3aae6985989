// Test support of libqvdec: the deployment data as the build configured it,
// reference codecs written apart from the library, and a token issuer holding
// the test private key. The printed texts are captured with tests/support.
//
// The issuer stands in for the account service with the signing that the
// arena's bots use too (tools/tokensign); its private key lives only under
// tests/qvdec.
#ifndef TESTS_QVDEC_QVTESTSUPPORT_H
#define TESTS_QVDEC_QVTESTSUPPORT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tokensign/TokenSigner.h"

namespace qvtest {

using tokensign::Bytes;
using tokensign::fromHex;

Bytes fromText(const std::string& text);

// Deployment data of the build.
const std::string& alphabet();
char padding();
const Bytes& marker();
const Bytes& initialisationVector();

// True when the library carries the test certificate, whose private key the
// issuer holds; token tests skip otherwise.
bool builtWithTestCertificate();
std::string testFile(const std::string& name);

// Standard base64 bit packing through the deployment alphabet, with padding.
std::string encodeReference(const Bytes& data);
// Inverse of encodeReference for well-formed text.
Bytes decodeReference(const std::string& text);

// One AES-128-CBC pass under `key` and the deployment IV, without padding.
Bytes aesReference(bool encrypt, const Bytes& key, const Bytes& data);

// A token record of the build's deployment (its marker).
struct TokenRecord : tokensign::TokenRecord {
    TokenRecord() { marker = qvtest::marker(); }
};

class TokenIssuer {
public:
    // Loads a PEM private key from tests/qvdec; throws when it cannot.
    explicit TokenIssuer(const std::string& keyFile = "token_signing_key.pem");

    std::string issue(const TokenRecord& record) const { return encodeReference(sign(record.pack())); }
    // PKCS #1 v1.5 block type 1 private-key encryption of `content`; throws when it fails.
    Bytes sign(const Bytes& content) const;

private:
    tokensign::TokenSigner m_signer;
};

}  // namespace qvtest

#endif  // TESTS_QVDEC_QVTESTSUPPORT_H
