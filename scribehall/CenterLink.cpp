#include "scribehall/CenterLink.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace {

const char kPrefix[] = "SH1 ";  // after the NUL
const size_t kPrefixLength = sizeof(kPrefix) - 1;

const struct {
    LinkMessageKind kind;
    const char* word;
    int numbers;
    bool hexadecimal;
} kForms[] = {
    {kLinkHello, "hello", 1, true},
    {kLinkWelcome, "welcome", 2, true},
    {kLinkUpstream, "upstream", 1, true},
    {kLinkWritten, "written", 1, false},
};

// Reads one number of at most 20 characters from [*at, end); false unless it is whole and fits.
bool readNumber(const char*& at, const char* end, bool hexadecimal, uint64_t* value)
{
    const char* start = at;
    uint64_t result = 0;
    const uint64_t base = hexadecimal ? 16 : 10;
    while (at < end && *at != ' ') {
        char c = *at;
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (hexadecimal && c >= 'a' && c <= 'f')
            digit = static_cast<uint64_t>(c - 'a' + 10);
        else
            return false;
        if (result > (UINT64_MAX - digit) / base)
            return false;
        result = result * base + digit;
        ++at;
    }
    if (at == start)
        return false;
    *value = result;
    return true;
}

}  // namespace

String formatLinkMessage(const LinkMessage& message)
{
    String out(1, '\0');
    out += kPrefix;
    for (const auto& form : kForms) {
        if (form.kind != message.kind)
            continue;
        out += form.word;
        char number[32];
        const uint64_t values[2] = {message.first, message.second};
        for (int i = 0; i < form.numbers; ++i) {
            snprintf(number, sizeof(number), form.hexadecimal ? " %016" PRIx64 : " %" PRIu64, values[i]);
            out += number;
        }
        return out;
    }
    return String();
}

LinkMessage parseLinkMessage(const char* data, size_t length)
{
    LinkMessage message = {kLinkUnknown, 0, 0};
    if (data == nullptr || length < 1 + kPrefixLength || data[0] != '\0' ||
        memcmp(data + 1, kPrefix, kPrefixLength) != 0)
        return message;
    const char* end = data + length;
    const char* at = data + 1 + kPrefixLength;
    for (const auto& form : kForms) {
        size_t wordLength = strlen(form.word);
        if (static_cast<size_t>(end - at) < wordLength || memcmp(at, form.word, wordLength) != 0)
            continue;
        const char* cursor = at + wordLength;
        uint64_t values[2] = {0, 0};
        for (int i = 0; i < form.numbers; ++i) {
            if (cursor >= end || *cursor != ' ')
                return message;
            ++cursor;
            if (!readNumber(cursor, end, form.hexadecimal, &values[i]))
                return message;
        }
        if (cursor != end)
            return message;
        message.kind = form.kind;
        message.first = values[0];
        message.second = values[1];
        return message;
    }
    return message;
}

uint64_t centerId()
{
    static const uint64_t id = [] {
        uint64_t value = 0;
        if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            value = (static_cast<uint64_t>(now.tv_sec) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
                    (static_cast<uint64_t>(getpid()) << 16);
        }
        return value != 0 ? value : 1;
    }();
    return id;
}
