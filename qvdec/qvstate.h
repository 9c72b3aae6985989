/*
 * Process-wide state of libqvdec and the per-thread OpenSSL contexts built on it.
 *
 * Loading the library runs qvdec_init: it restores the built-in certificate,
 * keeps its RSA public key, fetches the AES-128-CBC cipher once and makes the
 * thread-specific key of the per-thread contexts. qvdec_init then registers
 * qvdec_fini to run when the library is unloaded, or at process exit ahead of
 * OpenSSL's own clean-up (an ELF destructor would run after it, freeing
 * objects of an already torn-down libcrypto).
 *
 * After loading, the key and the cipher are read-only and shared. OpenSSL
 * contexts are not: each thread gets its own, made on first use, reused by
 * every later call of that thread and freed when the thread ends. This keeps
 * key loading, algorithm fetching and context set-up out of every call.
 */
#ifndef QVDEC_QVSTATE_H
#define QVDEC_QVSTATE_H

#include <openssl/evp.h>

/* Internal to the library: referenced directly, never through the GOT. */
#pragma GCC visibility push(hidden)

#define QV_AES_KEY_SIZE 16

/* The calling thread's context for the public-key recover operation with
 * PKCS #1 v1.5 padding under the built-in key. Null when the certificate did
 * not load or memory ran out. Owned by the library. */
EVP_PKEY_CTX* qv_recoverContext(void);

/* The calling thread's AES-128-CBC context, set up for one pass under `key`
 * and the built-in initialisation vector, in the direction `encrypt` (1) or
 * decrypt (0), without automatic padding. Null when the set-up failed. Owned
 * by the library; valid until the next call on the same thread. */
EVP_CIPHER_CTX* qv_cipherContext(const unsigned char* key, int encrypt);

#pragma GCC visibility pop

#endif /* QVDEC_QVSTATE_H */
