/*
 * Deployment data of libqvdec, shared with the account service and the peers.
 *
 * The definitions are generated at build time from the build settings
 * (QVDEC_CERTIFICATE, QVDEC_MASK, QVDEC_ALPHABET, QVDEC_PADDING, QVDEC_IV,
 * QVDEC_MARKER) by qvdec/GenerateDeployment.cmake; nothing here is written by
 * hand. The certificate and the initialisation vector are stored XORed with
 * the mask byte and restored at run time. All of it is read-only.
 */
#ifndef QVDEC_QVDEPLOY_H
#define QVDEC_QVDEPLOY_H

#include <stddef.h>

/* Internal to the library: referenced directly, never through the GOT. */
#pragma GCC visibility push(hidden)

#define QV_MARKER_SIZE 6
#define QV_IV_SIZE 16
/* Entry of qv_alphabetIndex for a character outside the alphabet. */
#define QV_NOT_IN_ALPHABET 64

/* PEM text of the account service's X.509 certificate, every byte XORed with qv_mask. */
extern const unsigned char qv_scrambledCertificate[];
extern const size_t qv_certificateLength;
extern const unsigned char qv_mask;

/* The base64 variant: 64 distinct characters in order, the padding character
 * outside them, and the value of every byte (QV_NOT_IN_ALPHABET if none). */
extern const char qv_alphabet[64];
extern const char qv_padding;
extern const unsigned char qv_alphabetIndex[256];

/* AES-128-CBC initialisation vector, every byte XORed with qv_mask. */
extern const unsigned char qv_scrambledIv[QV_IV_SIZE];

/* Opens every token record and every encrypted text. */
extern const unsigned char qv_marker[QV_MARKER_SIZE];

#pragma GCC visibility pop

#endif /* QVDEC_QVDEPLOY_H */
