/*
 * libqvdec -- checks the login tokens of the account service and encrypts
 * short texts under a caller's key.
 *
 * Contract
 * - A login token is printable text: a 104-byte record signed with the
 *   account service's RSA private key (PKCS #1 v1.5, block type 1) and
 *   encoded with the library's base64 variant. The library recovers the
 *   record with the public key of the certificate built into it; it never
 *   creates tokens.
 * - Every function returns 0 on success or its error code, and prints the
 *   error text of that code with puts. Nothing is raised.
 * - Ownership: `QvTokenInfo` storage belongs to the caller. Texts and bytes
 *   returned through `out` come from the C library's malloc; the caller
 *   releases them with free. On failure nothing is returned through `out`.
 * - Threads: all three functions may be called from any number of threads at
 *   once; they share only the public key, read-only after the library loads.
 * - Dependency: OpenSSL 3 libcrypto.
 */
#ifndef QVDEC_QVDEC_H
#define QVDEC_QVDEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVDEC_API __attribute__((visibility("default")))

/* The fields of a verified login token, as text where the peers read text.
 * Every text is NUL-terminated. 172 bytes, laid out as below. */
#pragma pack(push, 4)
typedef struct QvTokenInfo {
    char userId[32];          /* user id in decimal */
    char text[40];            /* the token's text field, at most 32 bytes */
    char ip[32];              /* client IPv4 address, "a.b.c.d" */
    char issueTime[32];       /* issue time as local time, "YYYY-MM-DD hh:mm:ss" */
    int64_t rawTime;          /* issue time, seconds since the epoch */
    uint16_t field1;          /* the four numeric fields of the record */
    uint16_t field2;
    uint32_t field3;
    uint32_t field4;
    unsigned char tokenKey[16]; /* random key chosen by the issuer */
} QvTokenInfo;
#pragma pack(pop)

#ifdef __cplusplus
#define QVDEC_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define QVDEC_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif
QVDEC_STATIC_ASSERT(sizeof(QvTokenInfo) == 172, "QvTokenInfo is 172 bytes");
QVDEC_STATIC_ASSERT(offsetof(QvTokenInfo, text) == 32, "QvTokenInfo.text at 32");
QVDEC_STATIC_ASSERT(offsetof(QvTokenInfo, ip) == 72, "QvTokenInfo.ip at 72");
QVDEC_STATIC_ASSERT(offsetof(QvTokenInfo, issueTime) == 104, "QvTokenInfo.issueTime at 104");
QVDEC_STATIC_ASSERT(offsetof(QvTokenInfo, rawTime) == 136, "QvTokenInfo.rawTime at 136");
QVDEC_STATIC_ASSERT(offsetof(QvTokenInfo, field1) == 144, "QvTokenInfo.field1 at 144");
QVDEC_STATIC_ASSERT(offsetof(QvTokenInfo, field2) == 146, "QvTokenInfo.field2 at 146");
QVDEC_STATIC_ASSERT(offsetof(QvTokenInfo, field3) == 148, "QvTokenInfo.field3 at 148");
QVDEC_STATIC_ASSERT(offsetof(QvTokenInfo, field4) == 152, "QvTokenInfo.field4 at 152");
QVDEC_STATIC_ASSERT(offsetof(QvTokenInfo, tokenKey) == 156, "QvTokenInfo.tokenKey at 156");
#undef QVDEC_STATIC_ASSERT

/* Checks `strtoken` and fills `out` from its record. The issue time is put in
 * the process's time zone as the C library last loaded it (tzset; localtime
 * and mktime load it too): a host that changes TZ afterwards calls tzset.
 * 0: verified, `out` filled.
 * 1: `strtoken` null or empty ("error: strtoken is invalid").
 * 6: the token did not verify, its record is wrong (marker, length, an issue
 *    time beyond local time's range), or `out` is null
 *    ("error: parseToken failed."); `out` is left untouched. */
QVDEC_API int qvdec_parseToken(QvTokenInfo* out, const char* strtoken);

/* Encrypts `datalen` bytes of `data` under the 16-byte `key` into printable
 * text, returned through `out` (malloc, NUL-terminated).
 * 0: done. 1: `datalen` <= 0 ("error: datalen must great than 0").
 * 2: `keylen` != 16 ("error: keylen must be 16").
 * 3: encryption failed, or `out`, `data` or `key` is null
 *    ("error: encrypt failed."). */
QVDEC_API int qvdec_encrypt(char** out, const char* data, int datalen,
                            const unsigned char* key, int keylen);

/* Decrypts a text made by qvdec_encrypt under the same key. On success `*out`
 * (malloc) holds the bytes followed by a NUL byte and `*outlen` their number.
 * 0: done. 1: `encstr` null or empty ("error: encstr is invalid").
 * 2: `keylen` != 16 ("error: keylen must be 16").
 * 4: decoding or decryption failed, the padding byte is out of range, or
 *    `out`, `outlen` or `key` is null ("error: decrypt failed.").
 * 5: the decrypted bytes do not start with the marker
 *    ("error: decrypt data wrong."). */
QVDEC_API int qvdec_decrypt(char** out, int* outlen, const char* encstr,
                            const unsigned char* key, int keylen);

#ifdef __cplusplus
}
#endif

#endif /* QVDEC_QVDEC_H */
