#include "examples/arena/bots/TokenIssuer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes fromHex(const char* hex)
{
    Bytes bytes;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        bytes.push_back(static_cast<unsigned char>(strtoul(pair, nullptr, 16)));
    }
    return bytes;
}

// Standard base64 bit packing through the deployment's alphabet and padding.
std::string encode(const Bytes& data)
{
    static const Bytes alphabet = fromHex(ARENA_TOKEN_ALPHABET_HEX);
    static const char padding = static_cast<char>(fromHex(ARENA_TOKEN_PADDING_HEX)[0]);
    std::string text;
    for (size_t i = 0; i < data.size(); i += 3) {
        size_t count = std::min<size_t>(3, data.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < count ? data[i + k] : 0);
        for (size_t k = 0; k < 4; ++k)
            text += k <= count ? static_cast<char>(alphabet[(group >> (18 - 6 * k)) & 0x3F]) : padding;
    }
    return text;
}

// The 104-byte record, integers little-endian.
Bytes record(const TokenIssuer::Claims& claims)
{
    static const Bytes marker = fromHex(ARENA_TOKEN_MARKER_HEX);
    Bytes bytes(104, 0);
    auto put = [&bytes](size_t offset, uint64_t value, size_t size) {
        for (size_t i = 0; i < size; ++i)
            bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    std::copy(marker.begin(), marker.end(), bytes.begin());
    bytes[7] = 1;
    put(8, claims.userId, 8);
    size_t nameSize = std::min<size_t>(claims.name.size(), 32);
    std::copy(claims.name.begin(), claims.name.begin() + static_cast<long>(nameSize), bytes.begin() + 48 - static_cast<long>(nameSize));
    std::copy(claims.key, claims.key + 16, bytes.begin() + 48);
    put(64, static_cast<uint64_t>(claims.issueTime), 8);
    put(72, 0x7F000001u, 4);
    put(76, claims.field1, 2);
    put(78, claims.field2, 2);
    return bytes;
}

}  // namespace

TokenIssuer::~TokenIssuer()
{
    EVP_PKEY_free(m_key);
}

bool TokenIssuer::Load(const std::string& keyFile, std::string* error)
{
    FILE* file = fopen(keyFile.c_str(), "r");
    if (file != nullptr) {
        m_key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        fclose(file);
    }
    if (m_key == nullptr)
        *error = "cannot read the private key " + keyFile;
    return m_key != nullptr;
}

std::string TokenIssuer::Issue(const Claims& claims) const
{
    Bytes content = record(claims);
    Bytes signature(static_cast<size_t>(EVP_PKEY_get_size(m_key)));
    size_t size = signature.size();
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(m_key, nullptr);
    bool done = context != nullptr && EVP_PKEY_sign_init(context) > 0
                && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0
                && EVP_PKEY_sign(context, signature.data(), &size, content.data(), content.size()) > 0;
    EVP_PKEY_CTX_free(context);
    if (!done)
        return std::string();
    signature.resize(size);
    return encode(signature);
}
