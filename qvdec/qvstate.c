/*
 * libqvdec load and unload hooks, the built-in public key and the per-thread
 * OpenSSL contexts.
 */
#include "qvdec/qvstate.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "qvdec/qvdeploy.h"

/* The contexts of one thread, owned through the thread-specific key and
 * listed in s_allContexts, so that unloading frees those of threads that are
 * still running (their key destructor can no longer run once the code is gone). */
typedef struct QvThreadContexts {
    EVP_PKEY_CTX* recover;   /* null until the thread's first token */
    EVP_CIPHER_CTX* cipher;  /* null until the thread's first text */
    struct QvThreadContexts* next;
    struct QvThreadContexts* prev;
} QvThreadContexts;

static pthread_mutex_t s_contextsLock = PTHREAD_MUTEX_INITIALIZER;
static QvThreadContexts* s_allContexts; /* guarded by s_contextsLock */

/* Written only by qvdec_init and qvdec_fini, read-only in between. */
static int s_initialised;
static EVP_PKEY* s_publicKey;     /* null when the certificate did not load */
static EVP_CIPHER* s_cipher;      /* null when AES-128-CBC could not be fetched */
static pthread_key_t s_threadKey;
static int s_threadKeyMade;

/* ------------------------------------------------------------------------ */
/* Per-thread contexts                                                      */
/* ------------------------------------------------------------------------ */

/* Unlinks and frees; the caller holds s_contextsLock. */
static void freeListedContexts(QvThreadContexts* contexts)
{
    if (contexts->prev != NULL)
        contexts->prev->next = contexts->next;
    else
        s_allContexts = contexts->next;
    if (contexts->next != NULL)
        contexts->next->prev = contexts->prev;
    EVP_PKEY_CTX_free(contexts->recover);
    EVP_CIPHER_CTX_free(contexts->cipher);
    free(contexts);
}

/* The key's destructor, at the exit of a thread that made contexts. */
static void freeThreadContexts(void* pointer)
{
    QvThreadContexts* contexts;

    if (pointer == NULL)
        return;
    pthread_mutex_lock(&s_contextsLock);
    /* Still listed unless an unload running at the same time freed it. */
    for (contexts = s_allContexts; contexts != NULL && contexts != pointer; contexts = contexts->next)
        ;
    if (contexts != NULL)
        freeListedContexts(contexts);
    pthread_mutex_unlock(&s_contextsLock);
}

/* The calling thread's contexts, made empty on first use; null without memory. */
static QvThreadContexts* threadContexts(void)
{
    QvThreadContexts* contexts;

    if (!s_threadKeyMade)
        return NULL;
    contexts = pthread_getspecific(s_threadKey);
    if (contexts != NULL)
        return contexts;
    contexts = calloc(1, sizeof *contexts);
    if (contexts == NULL)
        return NULL;
    if (pthread_setspecific(s_threadKey, contexts) != 0) {
        free(contexts);
        return NULL;
    }
    pthread_mutex_lock(&s_contextsLock);
    contexts->next = s_allContexts;
    if (s_allContexts != NULL)
        s_allContexts->prev = contexts;
    s_allContexts = contexts;
    pthread_mutex_unlock(&s_contextsLock);
    return contexts;
}

EVP_PKEY_CTX* qv_recoverContext(void)
{
    QvThreadContexts* contexts;
    EVP_PKEY_CTX* context;

    if (s_publicKey == NULL || (contexts = threadContexts()) == NULL)
        return NULL;
    if (contexts->recover != NULL)
        return contexts->recover;
    context = EVP_PKEY_CTX_new_from_pkey(NULL, s_publicKey, NULL);
    if (context == NULL || EVP_PKEY_verify_recover_init(context) <= 0
        || EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) <= 0) {
        EVP_PKEY_CTX_free(context);
        return NULL;
    }
    contexts->recover = context;
    return context;
}

EVP_CIPHER_CTX* qv_cipherContext(const unsigned char* key, int encrypt)
{
    QvThreadContexts* contexts;
    EVP_CIPHER_CTX* context;
    unsigned char iv[QV_IV_SIZE];
    size_t i;

    if (s_cipher == NULL || (contexts = threadContexts()) == NULL)
        return NULL;
    for (i = 0; i < QV_IV_SIZE; ++i)
        iv[i] = qv_scrambledIv[i] ^ qv_mask;
    if (contexts->cipher != NULL) {
        /* Without a cipher, the set-up keeps the algorithm and the padding
         * setting of the context and only takes the new key, IV and direction. */
        return EVP_CipherInit_ex2(contexts->cipher, NULL, key, iv, encrypt, NULL) ? contexts->cipher : NULL;
    }
    context = EVP_CIPHER_CTX_new();
    if (context == NULL || !EVP_CipherInit_ex2(context, s_cipher, key, iv, encrypt, NULL)
        || !EVP_CIPHER_CTX_set_padding(context, 0)) {
        EVP_CIPHER_CTX_free(context);
        return NULL;
    }
    contexts->cipher = context;
    return context;
}

/* ------------------------------------------------------------------------ */
/* Load and unload                                                          */
/* ------------------------------------------------------------------------ */

/* Restores the built-in certificate and returns its RSA public key; null
 * (after printing why) when it cannot be read. */
static EVP_PKEY* loadPublicKey(void)
{
    unsigned char* pem = malloc(qv_certificateLength);
    BIO* bio = NULL;
    X509* certificate = NULL;
    EVP_PKEY* key = NULL;
    size_t i;

    if (pem != NULL) {
        for (i = 0; i < qv_certificateLength; ++i)
            pem[i] = qv_scrambledCertificate[i] ^ qv_mask;
        bio = BIO_new_mem_buf(pem, (int)qv_certificateLength);
    }
    if (bio != NULL)
        certificate = PEM_read_bio_X509_AUX(bio, NULL, NULL, NULL);
    if (certificate != NULL)
        key = X509_get_pubkey(certificate);
    if (key != NULL && !EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        key = NULL;
    }
    if (key == NULL)
        puts("unable to load certificate");
    X509_free(certificate);
    BIO_free(bio);
    free(pem);
    return key;
}

static void qvdec_fini(void)
{
    if (!s_initialised)
        return;
    s_initialised = 0;
    if (s_threadKeyMade) {
        /* Deleting the key first means no thread exit frees contexts behind
         * us; no call can reach the library once it is unloaded, so the
         * contexts of every thread go now. */
        pthread_key_delete(s_threadKey);
        s_threadKeyMade = 0;
        pthread_mutex_lock(&s_contextsLock);
        while (s_allContexts != NULL)
            freeListedContexts(s_allContexts);
        pthread_mutex_unlock(&s_contextsLock);
    }
    EVP_CIPHER_free(s_cipher);
    s_cipher = NULL;
    EVP_PKEY_free(s_publicKey);
    s_publicKey = NULL;
}

__attribute__((constructor)) static void qvdec_init(void)
{
    if (s_initialised)
        return;
    s_initialised = 1;
    /* OpenSSL registers its exit clean-up when it initialises; doing that
     * first puts qvdec_fini after it in the exit list, so it runs before. */
    OPENSSL_init_crypto(0, NULL);
    ERR_set_mark();
    s_publicKey = loadPublicKey();
    s_cipher = EVP_CIPHER_fetch(NULL, "AES-128-CBC", NULL);
    ERR_pop_to_mark();
    s_threadKeyMade = pthread_key_create(&s_threadKey, freeThreadContexts) == 0;
    /* Bound to this library: runs at its unload, or at exit. */
    atexit(qvdec_fini);
}
