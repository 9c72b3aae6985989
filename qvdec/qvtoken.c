/*
 * Login token check of libqvdec.
 *
 * A token is the base64 variant of an RSA signature whose recovered content
 * is a 104-byte record (offset, size; integers little-endian):
 *
 *    0  6  marker                      64  8  issue time, signed seconds
 *    6  1  0, ignored                  72  4  IPv4 a.b.c.d as a<<24|b<<16|c<<8|d
 *    7  1  record version, ignored     76  2  numeric field 1
 *    8  8  user id                     78  2  numeric field 2
 *   16 32  text, after leading zeros   80  4  numeric field 3
 *   48 16  token key                   84  4  numeric field 4
 *                                      88 16  zero
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <openssl/err.h>

#include "qvdec/b64alter.h"
#include "qvdec/qvdec.h"
#include "qvdec/qvdeploy.h"
#include "qvdec/qvstate.h"

enum {
    QV_RECORD_SIZE = 104,
    QV_RECORD_USER_ID = 8,
    QV_RECORD_TEXT = 16,
    QV_RECORD_TEXT_SIZE = 32,
    QV_RECORD_TOKEN_KEY = 48,
    QV_RECORD_TIME = 64,
    QV_RECORD_IP = 72,
    QV_RECORD_FIELD1 = 76,
    QV_RECORD_FIELD2 = 78,
    QV_RECORD_FIELD3 = 80,
    QV_RECORD_FIELD4 = 84,
    /* Holds the decoded signature of keys up to 4096 bits, and the record. */
    QV_TOKEN_BUFFER_SIZE = 512
};

static uint64_t readLittleEndian(const unsigned char* bytes, size_t size)
{
    uint64_t value = 0;

    while (size-- > 0)
        value = (value << 8) | bytes[size];
    return value;
}

/* Writes `value` in decimal at `at`; returns the end. */
static char* writeDecimal(char* at, uint64_t value)
{
    char digits[20];
    size_t count = 0;

    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        *at++ = digits[--count];
    return at;
}

/* Recovers the record of `strtoken` into `record`; 1 when it verified and is
 * a whole record opening with the marker. */
static int recoverRecord(const char* strtoken, unsigned char* record)
{
    unsigned char signature[QV_TOKEN_BUFFER_SIZE];
    size_t signatureSize = b64AlterDecode(strtoken, signature, sizeof signature);
    size_t recordSize = QV_TOKEN_BUFFER_SIZE;
    EVP_PKEY_CTX* context;
    int verified;

    if (signatureSize == 0)
        return 0;
    /* Drop the errors a refused token raises; any the host had queued stay. */
    ERR_set_mark();
    context = qv_recoverContext();
    verified = context != NULL
               && EVP_PKEY_verify_recover(context, record, &recordSize, signature, signatureSize) > 0;
    ERR_pop_to_mark();
    /* The service signs whole records: any other length is refused, where a
     * shorter one would leave fields to be read from stale bytes. */
    return verified && recordSize == QV_RECORD_SIZE && memcmp(record, qv_marker, QV_MARKER_SIZE) == 0;
}

/* Fills `info` from a verified record; 0 when the issue time has no local time. */
static int unpackRecord(const unsigned char* record, QvTokenInfo* info)
{
    const unsigned char* text = record + QV_RECORD_TEXT;
    size_t skipped = 0;
    char* end;
    int shift;
    uint32_t ip = (uint32_t)readLittleEndian(record + QV_RECORD_IP, 4);
    time_t issueTime = (time_t)(int64_t)readLittleEndian(record + QV_RECORD_TIME, 8);
    struct tm local;

    /* localtime_r uses the zone as last loaded. localtime would reload it on
     * every call: with TZ unset, a stat of /etc/localtime under a process-wide
     * lock. A host that changes TZ calls tzset. */
    if (localtime_r(&issueTime, &local) == NULL)
        return 0;
    memset(info, 0, sizeof *info);
    *writeDecimal(info->userId, readLittleEndian(record + QV_RECORD_USER_ID, 8)) = '\0';
    while (skipped < QV_RECORD_TEXT_SIZE && text[skipped] == 0)
        ++skipped;
    memcpy(info->text, text + skipped, QV_RECORD_TEXT_SIZE - skipped);
    /* As "%d.%d.%d.%d" of the four bytes from the high end. */
    end = info->ip;
    for (shift = 24; shift >= 0; shift -= 8) {
        end = writeDecimal(end, (ip >> shift) & 0xFF);
        *end++ = shift > 0 ? '.' : '\0';
    }
    /* Narrowed to their ranges, the parts provably fit the 32 bytes. */
    snprintf(info->issueTime, sizeof info->issueTime, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
             (unsigned char)(local.tm_mon + 1), (unsigned char)local.tm_mday, (unsigned char)local.tm_hour,
             (unsigned char)local.tm_min, (unsigned char)local.tm_sec);
    info->rawTime = (int64_t)issueTime;
    info->field1 = (uint16_t)readLittleEndian(record + QV_RECORD_FIELD1, 2);
    info->field2 = (uint16_t)readLittleEndian(record + QV_RECORD_FIELD2, 2);
    info->field3 = (uint32_t)readLittleEndian(record + QV_RECORD_FIELD3, 4);
    info->field4 = (uint32_t)readLittleEndian(record + QV_RECORD_FIELD4, 4);
    memcpy(info->tokenKey, record + QV_RECORD_TOKEN_KEY, sizeof info->tokenKey);
    return 1;
}

QVDEC_API int qvdec_parseToken(QvTokenInfo* out, const char* strtoken)
{
    unsigned char record[QV_TOKEN_BUFFER_SIZE];
    QvTokenInfo info;

    if (strtoken == NULL || strtoken[0] == '\0') {
        puts("error: strtoken is invalid");
        return 1;
    }
    if (out == NULL || !recoverRecord(strtoken, record) || !unpackRecord(record, &info)) {
        puts("error: parseToken failed.");
        return 6;
    }
    *out = info;
    return 0;
}
