/*
 * The base64 variant of login tokens and encrypted texts: standard base64
 * bit packing (6 bits per character, most significant first) through the
 * deployment's own alphabet and padding character (qvdec/qvdeploy.h).
 *
 * Both functions only write inside the `size` bytes they are given and stop
 * early rather than overflow; callers size the buffers as noted.
 */
#ifndef QVDEC_B64ALTER_H
#define QVDEC_B64ALTER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes `n` bytes into `buf` and NUL-terminates it; returns the number of
 * characters. Each group of 4 characters is written only while more than 4
 * bytes of room remain, so (n + 2) / 3 * 4 + 3 bytes always hold the whole
 * text. A `size` of 0 writes nothing. */
size_t b64AlterEncode(const unsigned char* data, size_t n, char* buf, size_t size);

/* Decodes the NUL-terminated text `data` into `buf`; returns the number of
 * bytes written. Characters outside the alphabet are skipped, the padding
 * character ends the text, a trailing group without padding is dropped, and
 * decoding stops when a whole group no longer fits: strlen(data) / 4 * 3 + 2
 * bytes always hold the result. */
size_t b64AlterDecode(const char* data, unsigned char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* QVDEC_B64ALTER_H */
