#pragma once
// Configuration files: named blocks of named settings with quoted values, looked up by block and name.
//
//   # a comment           // also a comment          /* a comment, possibly over several lines */
//   <Listen Host="0.0.0.0" WorldServerPort="6029">
//   <LogPath Platform = "/data/log/platform"
//       Gmt = "/data/log/gmt"
//   >
//
// A block starts with '<', its name and one space on the same line ("<Listen>" has no name), and ends at a
// '>' outside a value, the rest of that line ignored; a setting is a name, '=' and a value in double quotes
// (no escapes). Only the space counts as blank; names are case-sensitive; only text up to the last newline
// of the file is read, and a NUL byte ends the text. A value may run over several lines: it is then every
// byte between its quotes, newlines included. A quoted value with no name before it, or a second name with
// its '=' while the first still waits for its value, fails the load.
//
// Every value is converted once, when it is stored, into its four forms (ConfigSetting), so that a look-up
// is one map search per name.
//
// Ownership and threads: SetSource is called by one thread before anybody reads the configuration; after
// that the object is only read, from any thread, without a lock. A failed load leaves exactly the blocks
// closed before the failure point. Failures are reported as error lines of the console log (source
// "ConfigFile", when a CLog exists) and answered with false; nothing is thrown to the caller.

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"
#include "Common/Singleton.h"

// One value in its four forms. AsInt is the decimal prefix (strtol, cut to 32 bits), AsFloat the strtod
// reading; AsBool is AsInt > 0. A text longer than one character that starts with "yes" (any case, but not
// two characters long) is true and 1; one that starts with "no" (any case) is false and 0.
struct ConfigSetting {
    String AsString;
    bool AsBool;
    int32_t AsInt;
    float AsFloat;
};

// Settings of one block by name. The transparent comparison lets C strings be looked up without a copy.
typedef Orvo::map<String, ConfigSetting, std::less<>>::type ConfigBlock;

class ConfigFile : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    typedef Orvo::map<String, ConfigBlock, std::less<>>::type BlockMap;

    ConfigFile();
    virtual ~ConfigFile();
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // Discards every setting held, then reads and parses `file`. False (reported) when the file cannot be
    // opened or read or its text is malformed; false without a report when `file` is null.
    bool SetSource(const char* file);

    // The setting, or null when the block or the name is missing (or either is null). Valid until the next
    // SetSource or the destruction of the object.
    const ConfigSetting* GetSetting(const char* block, const char* name) const;

    // True and *value set when found; false and *value untouched when missing.
    bool GetString(const char* block, const char* name, String* value) const;
    bool GetBool(const char* block, const char* name, bool* value) const;
    bool GetInt(const char* block, const char* name, int* value) const;
    bool GetFloat(const char* block, const char* name, float* value) const;

    // The value, or `def` when missing (a null `def` gives the empty string).
    String GetStringDefault(const char* block, const char* name, const char* def) const;
    bool GetBoolDefault(const char* block, const char* name, bool def) const;
    int GetIntDefault(const char* block, const char* name, int def) const;
    float GetFloatDefault(const char* block, const char* name, float def) const;

    // Copies the value, or `def` when missing, into `buffer`: at most `len` bytes, then a NUL after them,
    // so `buffer` holds len + 1 bytes. Always true.
    bool GetString(const char* block, char* buffer, const char* name, const char* def, size_t len) const;

    // The block name is formatted from `format` into 150 bytes (at most 149 characters count); `setting`
    // is then looked up in it as by the matching ...Default getter.
    String GetStringVA(const char* setting, const char* def, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    int GetIntVA(const char* setting, int def, const char* format, ...) const __attribute__((format(printf, 4, 5)));
    float GetFloatVA(const char* setting, float def, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));

private:
    BlockMap m_settings;
};

// The process configuration. Both bases come from AllocatedObject; the allocation operators are taken from
// ConfigFile so that `ONEW MainConfig()` and `delete` name one of them.
class MainConfig : public ConfigFile, public Singleton<MainConfig> {
public:
    using ConfigFile::operator new;
    using ConfigFile::operator delete;

    virtual ~MainConfig() {}
};
