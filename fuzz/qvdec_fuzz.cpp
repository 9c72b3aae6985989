// libqvdec, built for the fuzzer with the certificate of fuzz/qvdec, whose private key signs here. The
// first byte picks the surface:
//   0  the rest as a token text;
//   1  the rest as a record (at most what one signature holds), signed and encoded as the account
//      service does, so that the record's checks are reached past the signature;
//   2  a 16-byte key, then the rest as a text to decrypt;
//   3  a 16-byte key, then the rest as bytes to encrypt and decrypt again.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/FuzzSupport.h"
#include "qvdec/qvdec.h"
#include "tests/qvdec/QvTestSupport.h"

namespace {

const tokensign::TokenSigner& signer()
{
    static const tokensign::TokenSigner* const loaded = [] {
        tokensign::TokenSigner* signer = new tokensign::TokenSigner();
        std::string error;
        if (!signer->Load(FUZZ_QVDEC_SIGNING_KEY, &error))
            fuzz::fail(__FILE__, __LINE__, error.c_str());
        return signer;
    }();
    return *loaded;
}

// The token of `record`: its PKCS #1 v1.5 block type 1 signature in the token alphabet; "" when the
// record does not fit one signature.
std::string issue(const std::string& record)
{
    const qvtest::Bytes signature = signer().Sign(qvtest::Bytes(record.begin(), record.end()));
    return signature.empty() ? "" : qvtest::encodeReference(signature);
}

void checkToken(const std::string& token)
{
    QvTokenInfo info;
    memset(&info, 0xA5, sizeof(info));
    const int result = qvdec_parseToken(&info, token.c_str());
    FUZZ_CHECK(result == 0 || result == 1 || result == 6);
    if (result != 0)
        return;
    FUZZ_CHECK(memchr(info.userId, '\0', sizeof(info.userId)) != nullptr);
    FUZZ_CHECK(memchr(info.text, '\0', sizeof(info.text)) != nullptr && strlen(info.text) <= 32);
    FUZZ_CHECK(memchr(info.ip, '\0', sizeof(info.ip)) != nullptr);
    FUZZ_CHECK(memchr(info.issueTime, '\0', sizeof(info.issueTime)) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t mode = input.byte() % 4;
    if (mode == 0) {
        checkToken(input.rest());
    } else if (mode == 1) {
        const std::string token = issue(input.rest());
        if (!token.empty())
            checkToken(token);
    } else if (mode == 2) {
        const std::string key = input.bytes(16);
        if (key.size() != 16)
            return 0;
        const std::string text = input.rest();
        char* out = nullptr;
        int length = -1;
        const int result = qvdec_decrypt(&out, &length, text.c_str(),
                                         reinterpret_cast<const unsigned char*>(key.data()), 16);
        FUZZ_CHECK((result == 0) == (out != nullptr));
        if (result == 0)
            FUZZ_CHECK(length >= 0 && out[length] == '\0');
        free(out);
    } else {
        const std::string key = input.bytes(16);
        const std::string plain = input.rest();
        if (key.size() != 16 || plain.empty())
            return 0;
        const unsigned char* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
        char* text = nullptr;
        FUZZ_CHECK(qvdec_encrypt(&text, plain.data(), static_cast<int>(plain.size()), keyBytes, 16) == 0);
        char* out = nullptr;
        int length = -1;
        FUZZ_CHECK(qvdec_decrypt(&out, &length, text, keyBytes, 16) == 0);
        FUZZ_CHECK(std::string(out, static_cast<size_t>(length)) == plain);
        free(text);
        free(out);
    }
    return 0;
}
