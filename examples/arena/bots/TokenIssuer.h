#pragma once
// Stands in for the account service: signs login tokens with a private key (PEM) in the record layout
// and text encoding that libqvdec checks (qvdec/qvdec.h), through the signing the tests use too
// (tools/tokensign). The example's build makes the key pair; its certificate is built into the
// example's libqvdec.

#include <stdint.h>

#include <string>

#include "tools/tokensign/TokenSigner.h"

class TokenIssuer {
public:
    // False with `error` set when the key cannot be read.
    bool Load(const std::string& keyFile, std::string* error) { return m_signer.Load(keyFile, error); }

    struct Claims {
        uint64_t userId = 0;
        std::string name;            // the token's text field, at most 32 bytes
        unsigned char key[16] = {};  // session key
        uint16_t field1 = 0;         // 1: encrypted session
        uint16_t field2 = 0;         // 1: admin
        int64_t issueTime = 0;
    };
    // The token text; empty when signing failed.
    std::string Issue(const Claims& claims) const;

private:
    tokensign::TokenSigner m_signer;
};
