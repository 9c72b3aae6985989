#pragma once
// Login tokens, checked by libqvdec loaded the way a host loads it: dlopen by path, one symbol looked
// up. The library resolves OpenSSL from the process, which links libcrypto.
//
// Check may be called from any thread once Load has succeeded (the library's own contract). The
// library stays loaded for the life of the process: it sets up process-wide OpenSSL state when it
// loads, and unloading it while anything of that state remains reachable is not safe.

#include <stdint.h>

#include "qvdec/qvdec.h"

class TokenCheck {
public:
    TokenCheck() : m_library(nullptr), m_parse(nullptr) {}
    TokenCheck(const TokenCheck&) = delete;
    TokenCheck& operator=(const TokenCheck&) = delete;

    // False after an error line when the library or its function cannot be loaded.
    bool Load(const char* path);
    // True with *info filled when the token verifies and is at most maxAgeSeconds old (and not from
    // the future by more than that).
    bool Check(const char* token, int64_t now, int64_t maxAgeSeconds, QvTokenInfo* info) const;

private:
    typedef int (*ParseToken)(QvTokenInfo*, const char*);
    void* m_library;
    ParseToken m_parse;
};
