/*
 * Builds a token record from the claims, signs its packed bytes with the loaded key and turns the
 * signature into text; the alphabet and padding character are built from hex constants once, on
 * the first call.
 */
#include "examples/arena/bots/TokenIssuer.h"

#include <algorithm>

std::string TokenIssuer::Issue(const Claims& claims) const
{
    static const std::string alphabet = [] {
        const tokensign::Bytes bytes = tokensign::fromHex(ARENA_TOKEN_ALPHABET_HEX);
        return std::string(bytes.begin(), bytes.end());
    }();
    static const char padding = static_cast<char>(tokensign::fromHex(ARENA_TOKEN_PADDING_HEX)[0]);

    tokensign::TokenRecord record;
    record.marker = tokensign::fromHex(ARENA_TOKEN_MARKER_HEX);
    record.userId = claims.userId;
    record.text = claims.name;
    std::copy(claims.key, claims.key + 16, record.tokenKey.begin());
    record.issueTime = claims.issueTime;
    record.ip = 0x7F000001u;
    record.field1 = claims.field1;
    record.field2 = claims.field2;
    // An empty signature means signing failed, and an empty token makes startLogin fail.
    const tokensign::Bytes signature = m_signer.Sign(record.pack());
    return signature.empty() ? std::string() : tokensign::encodeText(signature, alphabet, padding);
}
