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
 * without a separate counter. Runs of four alphabet characters at a group
 * boundary, nearly all of a real text, skip the accumulator.
 */
#include "qvdec/b64alter.h"

#include "qvdec/qvdeploy.h"

size_t b64AlterEncode(const unsigned char* data, size_t n, char* buf, size_t size)
{
    char* out = buf;
    size_t room = size;

    if (size == 0)
        return 0;
    for (; n >= 3 && room > 4; data += 3, n -= 3, room -= 4, out += 4) {
        unsigned long group = ((unsigned long)data[0] << 16) | ((unsigned long)data[1] << 8) | data[2];
        /* All four read before any is written: stores through char may alias. */
        char first = qv_alphabet[group >> 18];
        char second = qv_alphabet[(group >> 12) & 0x3F];
        char third = qv_alphabet[(group >> 6) & 0x3F];
        char fourth = qv_alphabet[group & 0x3F];
        out[0] = first;
        out[1] = second;
        out[2] = third;
        out[3] = fourth;
    }
    if ((n == 1 || n == 2) && room > 4) {
        unsigned long group = ((unsigned long)data[0] << 16) | (n == 2 ? (unsigned long)data[1] << 8 : 0);
        out[0] = qv_alphabet[group >> 18];
        out[1] = qv_alphabet[(group >> 12) & 0x3F];
        out[2] = n == 2 ? qv_alphabet[(group >> 6) & 0x3F] : qv_padding;
        out[3] = qv_padding;
        out += 4;
    }
    *out = '\0';
    return (size_t)(out - buf);
}

size_t b64AlterDecode(const char* data, unsigned char* buf, size_t size)
{
    const unsigned char* text = (const unsigned char*)data;
    size_t written = 0;
    size_t room = size;
    unsigned long pending = 1;

    for (;;) {
        unsigned char value;

        /* Short way for the common case: at a group boundary, four alphabet
         * characters make three bytes. NUL and the padding character are
         * outside the alphabet, so nothing is read past the end of the text. */
        while (pending == 1 && room >= 3) {
            unsigned long a, b, c, d;
            if ((a = qv_alphabetIndex[text[0]]) == QV_NOT_IN_ALPHABET
                || (b = qv_alphabetIndex[text[1]]) == QV_NOT_IN_ALPHABET
                || (c = qv_alphabetIndex[text[2]]) == QV_NOT_IN_ALPHABET
                || (d = qv_alphabetIndex[text[3]]) == QV_NOT_IN_ALPHABET)
                break;
            buf[written++] = (unsigned char)((a << 2) | (b >> 4));
            buf[written++] = (unsigned char)((b << 4) | (c >> 2));
            buf[written++] = (unsigned char)((c << 6) | d);
            room -= 3;
            text += 4;
        }

        /* One character at a time. */
        if (*text == '\0')
            break;
        if (*text == (unsigned char)qv_padding) {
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
        value = qv_alphabetIndex[*text++];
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
