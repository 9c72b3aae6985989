/*
 * Builds the test-side deployment data from hex constants set by the build, and provides a
 * base64-style decoder and an AES-128-CBC pass written independently of the library. It also
 * implements the issuer that signs token records with the test key through tokensign. Static
 * locals decode each constant once, on first use.
 */
#include "tests/qvdec/QvTestSupport.h"

#include <cstdlib>
#include <stdexcept>

#include <openssl/evp.h>

namespace qvtest {

Bytes fromText(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

const std::string& alphabet()
{
    // The lambda runs once, and later calls return the same decoded string.
    static const std::string text = [] {
        Bytes bytes = fromHex(QVDEC_TEST_ALPHABET_HEX);
        return std::string(bytes.begin(), bytes.end());
    }();
    return text;
}

char padding()
{
    return static_cast<char>(fromHex(QVDEC_TEST_PADDING_HEX)[0]);
}

const Bytes& marker()
{
    static const Bytes bytes = fromHex(QVDEC_TEST_MARKER_HEX);
    return bytes;
}

const Bytes& initialisationVector()
{
    static const Bytes bytes = fromHex(QVDEC_TEST_IV_HEX);
    return bytes;
}

std::string testFile(const std::string& name)
{
    return std::string(QVDEC_TEST_DIR) + "/" + name;
}

bool builtWithTestCertificate()
{
    // Token tests apply only when the certificate path set for the build is the test certificate
    // in the test directory.
    return std::string(QVDEC_TEST_CERTIFICATE) == testFile("token_signing_cert.pem");
}

std::string encodeReference(const Bytes& data)
{
    return tokensign::encodeText(data, alphabet(), padding());
}

// Packs six bits per letter into group and emits a byte whenever eight or more bits have
// collected, keeping the rest. Four letters give 24 bits and therefore three bytes. Only the low
// bits of group matter, because the cast keeps eight. Decoding stops at the first padding
// character, drops fewer than eight leftover bits, and throws on any letter outside the alphabet.
Bytes decodeReference(const std::string& text)
{
    const std::string& letters = alphabet();
    Bytes bytes;
    uint32_t group = 0;
    size_t bits = 0;
    for (char c : text) {
        if (c == padding())
            break;
        size_t value = letters.find(c);
        if (value == std::string::npos)
            throw std::invalid_argument("character outside the alphabet");
        group = (group << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<unsigned char>(group >> bits));
        }
    }
    return bytes;
}

Bytes aesReference(bool encrypt, const Bytes& key, const Bytes& data)
{
    // With padding disabled, data must be a whole number of 16-byte blocks or the final step
    // fails. The 16 spare bytes give the output room.
    Bytes out(data.size() + 16);
    int produced = 0;
    int final = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // The chain stops at the first failing step. The context is freed before any error is thrown.
    bool done = context != nullptr
                && EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(),
                                     initialisationVector().data(), encrypt ? 1 : 0)
                && EVP_CIPHER_CTX_set_padding(context, 0)
                && EVP_CipherUpdate(context, out.data(), &produced, data.data(), static_cast<int>(data.size()))
                && EVP_CipherFinal_ex(context, out.data() + produced, &final);
    EVP_CIPHER_CTX_free(context);
    if (!done)
        throw std::runtime_error("reference AES failed");
    // Trims the output to the bytes actually produced by the update and final steps.
    out.resize(static_cast<size_t>(produced + final));
    return out;
}

TokenIssuer::TokenIssuer(const std::string& keyFile)
{
    std::string error;
    if (!m_signer.Load(testFile(keyFile), &error))
        throw std::runtime_error(error);
}

Bytes TokenIssuer::sign(const Bytes& content) const
{
    Bytes signature = m_signer.Sign(content);
    // An empty signature is treated as a failed signing.
    if (signature.empty())
        throw std::runtime_error("signing failed");
    return signature;
}

}  // namespace qvtest
