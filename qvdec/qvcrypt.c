/*
 * Text encryption of libqvdec: AES-128-CBC under the caller's key and the
 * built-in initialisation vector, written in the base64 variant.
 *
 * Plain text layout, L = 6 + data length, r = L mod 16:
 *
 *    marker (6) | data | filler (zero) | r (1 byte)     -- L - r + 16 bytes
 *
 * The last byte tells how much of the final block is text: the text length is
 * (padded length) + r - 16. A length that is already a multiple of 16 gains a
 * whole block whose last byte is 0. Decryption checks r < 16 and that the text
 * covers the marker before trusting it: a wrong key gives a random last byte.
 */
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qvdec/b64alter.h"
#include "qvdec/qvdec.h"
#include "qvdec/qvdeploy.h"
#include "qvdec/qvstate.h"

#define QV_BLOCK_SIZE 16
/* Largest piece handed to one cipher update (its length is an int). */
#define QV_CIPHER_PIECE (1 << 30)
/* Padded texts up to this size are encrypted on the stack. */
#define QV_STACK_TEXT_SIZE 1024

enum {
    QV_DECRYPT_DONE = 0,
    QV_DECRYPT_FAILED = 4,
    QV_DECRYPT_WRONG = 5
};

/* One CBC pass over `length` bytes (a multiple of the block size) in place. */
static int cipherInPlace(EVP_CIPHER_CTX* context, unsigned char* bytes, size_t length)
{
    while (length > 0) {
        int piece = length > QV_CIPHER_PIECE ? QV_CIPHER_PIECE : (int)length;
        int produced = 0;

        if (!EVP_CipherUpdate(context, bytes, &produced, bytes, piece) || produced != piece)
            return 0;
        bytes += piece;
        length -= (size_t)piece;
    }
    return 1;
}

/* Runs the cipher over `bytes` in place; prints the key set-up failure.
 * Set-up and cipher fail only without memory, so unlike the token check this
 * path does not pay for keeping OpenSSL's error queue clean. */
static int runCipher(const unsigned char* key, int encrypt, unsigned char* bytes, size_t length)
{
    EVP_CIPHER_CTX* context = qv_cipherContext(key, encrypt);

    if (context == NULL) {
        puts(encrypt ? "AES_set_encrypt_key error!" : "AES_set_decrypt_key error!");
        return 0;
    }
    return cipherInPlace(context, bytes, length);
}

/* Encrypts and encodes; 1 with the text in `*out`, 0 on failure. */
static int encryptText(char** out, const char* data, size_t datalen, const unsigned char* key)
{
    unsigned char stackText[QV_STACK_TEXT_SIZE];
    size_t length = QV_MARKER_SIZE + datalen;
    size_t remainder = length % QV_BLOCK_SIZE;
    size_t padded = length - remainder + QV_BLOCK_SIZE;
    unsigned char* text = padded <= sizeof stackText ? stackText : malloc(padded);
    size_t textSize = (padded + 2) / 3 * 4 + 3;
    char* encoded = NULL;

    if (text == NULL)
        return 0;
    memcpy(text, qv_marker, QV_MARKER_SIZE);
    memcpy(text + QV_MARKER_SIZE, data, datalen);
    memset(text + length, 0, padded - length - 1);
    text[padded - 1] = (unsigned char)remainder;
    if (runCipher(key, 1, text, padded) && (encoded = malloc(textSize)) != NULL)
        b64AlterEncode(text, padded, encoded, textSize);
    if (text != stackText)
        free(text);
    if (encoded == NULL)
        return 0;
    *out = encoded;
    return 1;
}

/* Decodes and decrypts; QV_DECRYPT_DONE with the bytes in `*out`. */
static int decryptText(char** out, int* outlen, const char* encstr, const unsigned char* key)
{
    size_t bufferSize = strlen(encstr) / 4 * 3 + 2;
    unsigned char* buffer = malloc(bufferSize);
    size_t decoded;
    size_t length;
    unsigned char remainder;

    if (buffer == NULL)
        return QV_DECRYPT_FAILED;
    decoded = b64AlterDecode(encstr, buffer, bufferSize);
    if (decoded == 0 || decoded % QV_BLOCK_SIZE != 0 || !runCipher(key, 0, buffer, decoded)) {
        free(buffer);
        return QV_DECRYPT_FAILED;
    }
    remainder = buffer[decoded - 1];
    length = decoded + remainder - QV_BLOCK_SIZE;
    if (remainder >= QV_BLOCK_SIZE || length < QV_MARKER_SIZE || length - QV_MARKER_SIZE > INT_MAX) {
        free(buffer);
        return QV_DECRYPT_FAILED;
    }
    if (memcmp(buffer, qv_marker, QV_MARKER_SIZE) != 0) {
        free(buffer);
        return QV_DECRYPT_WRONG;
    }
    length -= QV_MARKER_SIZE;
    memmove(buffer, buffer + QV_MARKER_SIZE, length);
    buffer[length] = '\0';
    *out = (char*)buffer;
    *outlen = (int)length;
    return QV_DECRYPT_DONE;
}

QVDEC_API int qvdec_encrypt(char** out, const char* data, int datalen, const unsigned char* key, int keylen)
{
    if (datalen <= 0) {
        puts("error: datalen must great than 0");
        return 1;
    }
    if (keylen != QV_AES_KEY_SIZE) {
        puts("error: keylen must be 16");
        return 2;
    }
    if (out == NULL || data == NULL || key == NULL || !encryptText(out, data, (size_t)datalen, key)) {
        puts("error: encrypt failed.");
        return 3;
    }
    return 0;
}

QVDEC_API int qvdec_decrypt(char** out, int* outlen, const char* encstr, const unsigned char* key, int keylen)
{
    int code;

    if (encstr == NULL || encstr[0] == '\0') {
        puts("error: encstr is invalid");
        return 1;
    }
    if (keylen != QV_AES_KEY_SIZE) {
        puts("error: keylen must be 16");
        return 2;
    }
    code = out == NULL || outlen == NULL || key == NULL ? QV_DECRYPT_FAILED : decryptText(out, outlen, encstr, key);
    if (code == QV_DECRYPT_FAILED)
        puts("error: decrypt failed.");
    else if (code == QV_DECRYPT_WRONG)
        puts("error: decrypt data wrong.");
    return code;
}
