#pragma once
// Stands in for the account service: signs login tokens with a private key (PEM) in the record layout
// and text encoding that libqvdec checks (qvdec/qvdec.h). The example's build makes the key pair; its
// certificate is built into the example's libqvdec.

#include <stdint.h>

#include <string>

#include <openssl/evp.h>

class TokenIssuer {
public:
    TokenIssuer() : m_key(nullptr) {}
    ~TokenIssuer();
    TokenIssuer(const TokenIssuer&) = delete;
    TokenIssuer& operator=(const TokenIssuer&) = delete;

    // False with `error` set when the key cannot be read.
    bool Load(const std::string& keyFile, std::string* error);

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
    EVP_PKEY* m_key;
};
