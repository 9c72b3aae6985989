#pragma once
// The log center's settings, read strictly: one rule for every key the center reads, and one parser.
//
// An integer setting must be wholly a decimal number ("-" allowed, nothing before or after it) within
// its rule's range; a missing one takes the rule's fallback. Text settings are taken as written (the
// parts that use them check hosts, URLs and names); a root of the log store must be a directory or be
// creatable as one, which the store checks when it loads its roots (DataHandler::LoadRoots). Anything
// else is "Setting "X" of block "Y" is not usable." on the console log, and the start stops.
//
// ConfigFile's own getters keep their lenient readings (a number's prefix, cut to 32 bits) for the
// library's other users; the center reads its integers through this file only.
//
// Pure apart from the report line: any thread.

#include <stddef.h>
#include <stdint.h>

class ConfigFile;

enum SettingKind {
    kSettingInteger,
    kSettingText,
    kSettingRoot,  // a root directory of the log store
};

struct SettingRule {
    const char* block;
    const char* name;
    SettingKind kind;
    int64_t minimum;   // integers
    int64_t maximum;
    int64_t fallback;  // integers: the value when the setting is missing
};

// Every setting the center reads.
extern const SettingRule kSettingRules[];
extern const size_t kSettingRuleCount;

// The rule of block/name, or null.
const SettingRule* findSettingRule(const char* block, const char* name);

// True, with *value set, when `text` is wholly a decimal integer within [minimum, maximum].
bool parseSettingInteger(const char* text, int64_t minimum, int64_t maximum, int64_t* value);

// Writes "Setting "<name>" of block "<block>" is not usable." as an error line (source "Config").
void reportUnusableSetting(const char* block, const char* name);

// Checks every integer setting of `config` that has a rule. False after the report of the first one
// that is not usable.
bool checkSettings(const ConfigFile& config);

// The integer setting block/name (it must have an integer rule): its fallback when missing. False,
// reported, when its value is not usable.
bool readSettingInteger(const ConfigFile& config, const char* block, const char* name, int64_t* value);
