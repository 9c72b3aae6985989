#include "tests/qvdec/QvTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace qvtest {

Bytes fromHex(const std::string& hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

Bytes fromText(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

const std::string& alphabet()
{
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
    return std::string(QVDEC_TEST_CERTIFICATE) == testFile("token_signing_cert.pem");
}

std::string encodeReference(const Bytes& data)
{
    const std::string& letters = alphabet();
    std::string text;
    for (size_t i = 0; i < data.size(); i += 3) {
        size_t count = std::min<size_t>(3, data.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < count ? data[i + k] : 0);
        for (size_t k = 0; k < 4; ++k)
            text += k <= count ? letters[(group >> (18 - 6 * k)) & 0x3F] : padding();
    }
    return text;
}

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
    Bytes out(data.size() + 16);
    int produced = 0;
    int final = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    bool done = context != nullptr
                && EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(),
                                     initialisationVector().data(), encrypt ? 1 : 0)
                && EVP_CIPHER_CTX_set_padding(context, 0)
                && EVP_CipherUpdate(context, out.data(), &produced, data.data(), static_cast<int>(data.size()))
                && EVP_CipherFinal_ex(context, out.data() + produced, &final);
    EVP_CIPHER_CTX_free(context);
    if (!done)
        throw std::runtime_error("reference AES failed");
    out.resize(static_cast<size_t>(produced + final));
    return out;
}

Bytes TokenRecord::pack() const
{
    Bytes record(104, 0);
    auto put = [&record](size_t offset, uint64_t value, size_t size) {
        for (size_t i = 0; i < size; ++i)
            record[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    std::copy(marker.begin(), marker.begin() + std::min<size_t>(marker.size(), 6), record.begin());
    record[6] = 0;
    record[7] = 1;
    put(8, userId, 8);
    size_t textSize = std::min<size_t>(text.size(), 32);
    std::copy(text.begin(), text.begin() + textSize, record.begin() + 48 - textSize);
    std::copy(tokenKey.begin(), tokenKey.end(), record.begin() + 48);
    put(64, static_cast<uint64_t>(issueTime), 8);
    put(72, ip, 4);
    put(76, field1, 2);
    put(78, field2, 2);
    put(80, field3, 4);
    put(84, field4, 4);
    return record;
}

TokenIssuer::TokenIssuer(const std::string& keyFile)
    : m_key(nullptr)
{
    std::FILE* file = std::fopen(testFile(keyFile).c_str(), "r");
    if (file != nullptr) {
        m_key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        std::fclose(file);
    }
    if (m_key == nullptr)
        throw std::runtime_error("cannot read private key " + keyFile);
}

TokenIssuer::~TokenIssuer()
{
    EVP_PKEY_free(m_key);
}

Bytes TokenIssuer::sign(const Bytes& content) const
{
    Bytes signature(static_cast<size_t>(EVP_PKEY_get_size(m_key)));
    size_t size = signature.size();
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(m_key, nullptr);
    bool done = context != nullptr && EVP_PKEY_sign_init(context) > 0
                && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0
                && EVP_PKEY_sign(context, signature.data(), &size, content.data(), content.size()) > 0;
    EVP_PKEY_CTX_free(context);
    if (!done)
        throw std::runtime_error("signing failed");
    signature.resize(size);
    return signature;
}

StdoutCapture::StdoutCapture()
    : m_saved(-1), m_file(std::tmpfile())
{
    if (m_file == nullptr)
        throw std::runtime_error("no temporary file");
    std::fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    dup2(fileno(m_file), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    finish();
    std::fclose(m_file);
}

std::string StdoutCapture::finish()
{
    if (m_saved < 0)
        return std::string();
    std::fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
    m_saved = -1;
    std::string text;
    std::rewind(m_file);
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, m_file)) > 0)
        text.append(chunk, got);
    return text;
}

}  // namespace qvtest
