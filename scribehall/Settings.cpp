/*
 * Holds the table of every setting the center reads and the strict integer reader built on it.
 * findSettingRule finds a block/name pair by a linear scan of the table. readSettingInteger looks
 * up the rule, returns its fallback when the key is absent, and otherwise parses the text against
 * the rule's range, reporting a failure. checkSettings runs that reader over each integer rule and
 * stops at the first unusable value.
 */
#include "scribehall/Settings.h"

#include <string.h>

#include "Common/Assert.h"
#include "Common/Config.h"
#include "Common/NGLog.h"

// Each row is block, name, kind, minimum, maximum and fallback; the last three are read only for
// integer rows. readSettingInteger asserts on a block/name with no integer row here.
const SettingRule kSettingRules[] = {
    {"LogLevel", "Screen", kSettingInteger, -1, 3, 3},
    {"Listen", "WorldServerPort", kSettingInteger, 1, 65535, 6029},
    {"Listen", "Host", kSettingText, 0, 0, 0},
    {"LogPath", "Platform", kSettingRoot, 0, 0, 0},
    {"LogPath", "Gmt", kSettingRoot, 0, 0, 0},
    {"LogPath", "Tmp", kSettingRoot, 0, 0, 0},
    {"RelayServer", "bRelay", kSettingInteger, 0, 1, 0},
    {"RelayServer", "Host", kSettingText, 0, 0, 0},
    {"RelayServer", "Port", kSettingInteger, 1, 65535, 0},             // missing: no relay
    {"RelayServer", "SpoolDir", kSettingText, 0, 0, 0},
    {"RelayServer", "SpoolMaxMB", kSettingInteger, 1, 1 << 20, 1024},
    {"RelayServer", "BandwidthKBps", kSettingInteger, 0, 4194303, 0},  // in bytes, ENet's 32 bits
    {"Stats", "Port", kSettingInteger, 0, 65535, 0},                   // 0: no endpoint
    {"Stats", "Host", kSettingText, 0, 0, 0},
    {"ClickHouse", "Url", kSettingText, 0, 0, 0},
    {"ClickHouse", "Database", kSettingText, 0, 0, 0},
    {"ClickHouse", "Table", kSettingText, 0, 0, 0},
    {"ClickHouse", "User", kSettingText, 0, 0, 0},
    {"ClickHouse", "Password", kSettingText, 0, 0, 0},
    {"ClickHouse", "SpoolDir", kSettingText, 0, 0, 0},
    {"ClickHouse", "BatchLines", kSettingInteger, 1, 1000000, 10000},
    {"ClickHouse", "BatchMs", kSettingInteger, 10, 600000, 1000},
    {"ClickHouse", "SpoolMaxMB", kSettingInteger, 1, 1 << 20, 1024},
};
const size_t kSettingRuleCount = sizeof(kSettingRules) / sizeof(kSettingRules[0]);

const SettingRule* findSettingRule(const char* block, const char* name)
{
    for (const SettingRule& rule : kSettingRules)
        if (strcmp(rule.block, block) == 0 && strcmp(rule.name, name) == 0)
            return &rule;
    return nullptr;
}

bool parseSettingInteger(const char* text, int64_t minimum, int64_t maximum, int64_t* value)
{
    const char* at = text;
    // A leading "-" is the only sign accepted; "+5", " 5" or "5 " fail at the digit check below.
    bool negative = *at == '-';
    if (negative)
        ++at;
    // An empty text or a lone "-" is refused here rather than read as 0.
    if (*at == '\0')
        return false;
    // Bounds are far inside 64 bits: past 18 digits the value is out of range anyway.
    int64_t magnitude = 0;
    for (int digits = 0; *at != '\0'; ++at, ++digits) {
        // A nineteenth digit fails at once, so the magnitude stays below 10^18 and cannot
        // overflow; leading zeros count as digits.
        if (*at < '0' || *at > '9' || digits >= 18)
            return false;
        magnitude = magnitude * 10 + (*at - '0');
    }
    int64_t result = negative ? -magnitude : magnitude;
    // The range check comes after the sign: with LogLevel's range of -1 to 3, "-1" passes while
    // "-2" and "4" fail.
    if (result < minimum || result > maximum)
        return false;
    *value = result;
    return true;
}

void reportUnusableSetting(const char* block, const char* name)
{
    sLog.Error("Config", "Setting \"%s\" of block \"%s\" is not usable.", name, block);
}

bool readSettingInteger(const ConfigFile& config, const char* block, const char* name, int64_t* value)
{
    const SettingRule* rule = findSettingRule(block, name);
    ASSERT(rule != nullptr && rule->kind == kSettingInteger);
    const ConfigSetting* setting = config.GetSetting(block, name);
    // A missing key is not an error: Listen/WorldServerPort then reads as 6029.
    if (setting == nullptr) {
        *value = rule->fallback;
        return true;
    }
    if (!parseSettingInteger(setting->AsString.c_str(), rule->minimum, rule->maximum, value)) {
        reportUnusableSetting(block, name);
        return false;
    }
    return true;
}

bool checkSettings(const ConfigFile& config)
{
    for (const SettingRule& rule : kSettingRules) {
        int64_t value;
        // Text and root rows are skipped here; only integer rows are checked.
        if (rule.kind == kSettingInteger && !readSettingInteger(config, rule.block, rule.name, &value))
            return false;
    }
    return true;
}
