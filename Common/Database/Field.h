#pragma once
// One column value of a result row, as the text protocol delivers it: the bytes with a terminating NUL,
// or null for SQL NULL. The bytes belong to the result that made the field.
//
// The getters turn the text into values: the numeric ones read a base-10 prefix (leading blanks and a
// sign allowed, "123abc" reads 123, "abc" reads 0); the 32-bit ones keep the low 32 bits of the long
// value; the 64-bit ones saturate at the ends of their range; NULL reads as 0, false or no bytes.

#include <stdint.h>
#include <stdlib.h>

struct Field {
    const char* mValue;  // NUL-terminated text, null for SQL NULL
    int32_t mLength;     // byte length of the value; a negative length reads as no bytes

    int32_t GetInt32() const { return mValue ? static_cast<int32_t>(strtol(mValue, nullptr, 10)) : 0; }
    uint32_t GetUInt32() const { return mValue ? static_cast<uint32_t>(strtol(mValue, nullptr, 10)) : 0; }
    int64_t GetInt64() const { return mValue ? strtoll(mValue, nullptr, 10) : 0; }
    uint64_t GetUInt64() const { return mValue ? strtoull(mValue, nullptr, 10) : 0; }
    // Single precision on purpose: "0.1" reads 0.10000000149011612.
    double GetFloat() const { return mValue ? static_cast<double>(static_cast<float>(strtod(mValue, nullptr))) : 0.0; }
    // The whole value counts: "4294967296" is true although its low 32 bits are 0.
    bool GetBool() const { return mValue ? strtoll(mValue, nullptr, 10) != 0 : false; }
    // The text up to its first NUL; "" for NULL.
    const char* GetString() const { return mValue ? mValue : ""; }
    // The bytes of the value: mLength of them, none for NULL or a negative length.
    const char* GetBinary(uint32_t* length) const
    {
        if (mValue == nullptr || mLength < 0) {
            *length = 0;
            return "";
        }
        *length = static_cast<uint32_t>(mLength);
        return mValue;
    }
};
