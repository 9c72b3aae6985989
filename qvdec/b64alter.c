/*
 * Base64 variant codec of libqvdec.
 *
 * The bit layout is standard base64: three bytes make a 24-bit group, read as
 * four 6-bit values from the most significant end, each written as one
 * character of the alphabet. A final group of one or two bytes is written as
 * two or three characters followed by padding up to four.
 *
 * The decoder keeps the pending values in an accumulator that starts at 1:
 * every character shifts 6 bits in, so the position of the leading 1 bit tells
 * how many characters are pending (bit 6, 12, 18 or 24 for 1 to 4 of them)
 * without a separate counter.
 */
#include "qvdec/b64alter.h"

#include "qvdec/qvdeploy.h"

size_t b64AlterEncode(const unsigned char* data, size_t n, char* buf, size_t size)
{
    size_t written = 0;
    size_t room = size;

    if (size == 0)
        return 0;
    for (; n >= 3 && room > 4; data += 3, n -= 3, room -= 4) {
        unsigned long group = ((unsigned long)data[0] << 16) | ((unsigned long)data[1] << 8) | data[2];
        buf[written++] = qv_alphabet[(group >> 18) & 0x3F];
        buf[written++] = qv_alphabet[(group >> 12) & 0x3F];
        buf[written++] = qv_alphabet[(group >> 6) & 0x3F];
        buf[written++] = qv_alphabet[group & 0x3F];
    }
    if ((n == 1 || n == 2) && room > 4) {
        unsigned long group = (unsigned long)data[0] << 16;
        if (n == 2)
            group |= (unsigned long)data[1] << 8;
        buf[written++] = qv_alphabet[(group >> 18) & 0x3F];
        buf[written++] = qv_alphabet[(group >> 12) & 0x3F];
        buf[written++] = n == 2 ? qv_alphabet[(group >> 6) & 0x3F] : qv_padding;
        buf[written++] = qv_padding;
    }
    buf[written] = '\0';
    return written;
}

size_t b64AlterDecode(const char* data, unsigned char* buf, size_t size)
{
    size_t written = 0;
    size_t room = size;
    unsigned long pending = 1;

    for (; *data != '\0'; ++data) {
        unsigned char c = (unsigned char)*data;
        unsigned char value;

        if (c == (unsigned char)qv_padding) {
            if (pending >= (1UL << 18)) {          /* three characters: 18 bits, 2 bytes */
                if (room >= 2) {
                    buf[written++] = (unsigned char)(pending >> 10);
                    buf[written++] = (unsigned char)(pending >> 2);
                }
            } else if (pending >= (1UL << 12)) {   /* two characters: 12 bits, 1 byte */
                if (room >= 1)
                    buf[written++] = (unsigned char)(pending >> 4);
            }
            break;
        }
        value = qv_alphabetIndex[c];
        if (value == QV_NOT_IN_ALPHABET)
            continue;
        pending = (pending << 6) | value;
        if (pending >= (1UL << 24)) {              /* four characters: 3 bytes */
            if (room < 3)
                break;
            buf[written++] = (unsigned char)(pending >> 16);
            buf[written++] = (unsigned char)(pending >> 8);
            buf[written++] = (unsigned char)pending;
            room -= 3;
            pending = 1;
        }
    }
    return written;
}
