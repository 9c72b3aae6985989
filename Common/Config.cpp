/*
 * Loads a configuration file into a map of blocks of settings and answers look-ups on it.
 * SetSource empties the map, reads the file's bytes into one string with readText, and hands them
 * to a ConfigParser. The parser keeps its open-block, open-comment and open-value state across
 * lines and writes each block into the map when its '>' is read. Each value is converted once by
 * convertValue; the getters find the setting with GetSetting and read one form, or a default,
 * through readForm, formOr and stringOr.
 */
#include "Common/Config.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "Common/NGLog.h"

namespace {

const char* const kSource = "ConfigFile";
const size_t kBlockNameFormatSize = 150;

// Error lines go out only when a log singleton exists; without one the failure is answered with
// false alone.
void report(const char* message)
{
    if (CLog* log = CLog::getSingletonPtr())
        log->Error(kSource, "%s", message);
}

// Fills the four forms of a setting from its text.
void convertValue(ConfigSetting& setting)
{
    const char* text = setting.AsString.c_str();
    // Where long is 64 bits, "3000000000" parses whole and wraps through uint32_t to -1294967296,
    // so AsBool is false. Text with no leading digits gives 0.
    setting.AsInt = static_cast<int32_t>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
    setting.AsBool = setting.AsInt > 0;
    // strtod accepts forms that strtol in base 10 does not: "0x10" gives AsFloat 16 but AsInt 0,
    // and "1.5" gives 1.5 and 1.
    setting.AsFloat = static_cast<float>(strtod(text, nullptr));

    const size_t length = setting.AsString.size();
    if (length > 1) {
        // "YES" and "yesterday" give true and 1, "No" and "none" give false and 0, while "1" skips
        // both tests as a one-character text.
        if (length != 2 && strncasecmp(text, "yes", 3) == 0) {
            setting.AsBool = true;
            setting.AsInt = 1;
        } else if (strncasecmp(text, "no", 2) == 0) {
            setting.AsBool = false;
            setting.AsInt = 0;
        }
    }
}

// Reads `file` up to its end or its first NUL byte, whichever comes first. False (reported) when the file
// cannot be opened or read.
bool readText(const char* file, String* text)
{
    FILE* stream = fopen(file, "rb");
    if (stream == nullptr) {
        if (CLog* log = CLog::getSingletonPtr())
            log->Error(kSource, "Could not open %s.", file);
        return false;
    }
    // fread returns 0 both at end of file and on an error; ferror below tells the two apart.
    char chunk[65536];
    size_t count;
    while ((count = fread(chunk, 1, sizeof(chunk), stream)) > 0) {
        // Only the bytes before the NUL are kept, and no further chunk is read.
        const void* nul = memchr(chunk, '\0', count);
        if (nul != nullptr) {
            text->append(chunk, static_cast<const char*>(nul) - chunk);
            break;
        }
        text->append(chunk, count);
    }
    const bool failed = ferror(stream) != 0;
    fclose(stream);
    if (failed) {
        if (CLog* log = CLog::getSingletonPtr())
            log->Error(kSource, "Could not read %s.", file);
        return false;
    }
    return true;
}

// The line-by-line reader of the configuration text. One line is cut into pieces from its front, step by
// step; each step says where the remainder goes next.
class ConfigParser {
public:
    explicit ConfigParser(ConfigFile::BlockMap& settings) : m_settings(settings) {}

    // Parses `text` into the settings map, block by block as each closes. False after a report.
    bool parse(std::string_view text)
    {
        // Each pass cuts the line before the next '\n' off the view and drops the newline with it.
        // For "a\nb\n" the lines are "a" and "b", and the loop ends when no '\n' is left.
        for (size_t newline = text.find('\n'); newline != std::string_view::npos; newline = text.find('\n')) {
            std::string_view line = text.substr(0, newline);
            text.remove_prefix(newline + 1);
            if (!processLine(line))
                return false;
        }
        // A value is only ever open inside a block, so a file ending inside an open value reports
        // the block, the first test.
        if (m_inBlock) {
            report("Unterminated block.");
            return false;
        }
        if (m_inComment) {
            report("Unterminated comment.");
            return false;
        }
        if (m_inValue) {
            report("Unterminated quote.");
            return false;
        }
        return true;
    }

private:
    enum Step { kStructure, kSettings, kLineDone, kFailed };

    // An open value is first finished by continueValue. Each later step either ends the line or
    // cuts text off the front of `line`, so the loop cannot repeat on the same text.
    bool processLine(std::string_view line)
    {
        Step step = m_inValue ? continueValue(line) : kStructure;
        for (;;) {
            switch (step) {
            case kStructure:
                step = readStructure(line);
                break;
            case kSettings:
                step = readSettings(line);
                break;
            case kLineDone:
                return true;
            case kFailed:
                return false;
            }
        }
    }

    // Empty lines, comments and block starts.
    Step readStructure(std::string_view& line)
    {
        if (line.empty())
            return kLineDone;
        if (!m_inComment) {
            const size_t first = line.find_first_not_of(' ');
            if (first != std::string_view::npos) {
                const std::string_view rest = line.substr(first);
                if (rest[0] == '#' || rest.substr(0, 2) == "//")
                    return kLineDone;
                if (rest.substr(0, 2) == "/*")
                    m_inComment = true;
            }
        }
        if (m_inComment) {
            const size_t end = line.find("*/");
            if (end == std::string_view::npos)
                return kLineDone;
            line.remove_prefix(end + 2);
            m_inComment = false;
        }
        if (m_inBlock)
            return kSettings;

        // Outside a block, anything before '<' is ignored, and a line with no '<' is dropped
        // whole.
        const size_t open = line.find('<');
        if (open == std::string_view::npos)
            return kLineDone;
        line.remove_prefix(open + 1);
        // For `<Listen Host="x">` the block is "Listen", and `Host="x">` goes on through
        // kStructure to readSettings.
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            report("Block without name.");
            return kFailed;
        }
        m_blockName.assign(line.data(), space);
        line.remove_prefix(space + 1);
        m_inBlock = true;
        return kStructure;
    }

    // A line inside an open value: taken whole, up to the closing quote if it holds one.
    Step continueValue(std::string_view& line)
    {
        const size_t quote = line.find('"');
        if (quote == std::string_view::npos) {
            m_value.append(line.data(), line.size());
            m_value += '\n';
            return kLineDone;
        }
        m_value.append(line.data(), quote);
        line.remove_prefix(quote + 1);
        if (m_blockName.empty() || m_settingName.empty()) {
            report("Quote without variable.");
            return kFailed;
        }
        // For a line `a="x` followed by a line `y"`, m_value holds "x\n", gets "y" appended, and
        // the stored value is "x\ny".
        storeValue(m_value);
        m_inValue = false;
        // The rest after the quote goes straight to readSettings, so a '>' right after it closes
        // the block.
        return kSettings;
    }

    // Setting names, values and the block end, inside an open block. A '>' outside a value ends the block
    // and the line, so a name is taken or a value opened only when its '=' or quote comes before any '>'.
    Step readSettings(std::string_view& line)
    {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return kLineDone;
        line.remove_prefix(start);

        const size_t equals = line.find('=');
        // With no '>', find returns npos, the largest size_t, so any '=' counts.
        if (equals != std::string_view::npos && equals < line.find('>')) {
            // A line `a=` followed by a line `b="1"` fails here.
            if (m_hasSettingName) {
                report("Variable without value.");
                return kFailed;
            }
            m_settingName.clear();
            // Spaces inside the name are dropped as well: `Host Name = "x"` stores the setting
            // "HostName".
            for (char c : line.substr(0, equals))
                if (c != ' ')
                    m_settingName += c;
            m_hasSettingName = true;
            line.remove_prefix(equals + 1);
            // A line that ends right after '=' leaves the name waiting, and its quoted value may
            // come on a later line.
            if (line.empty())
                return kLineDone;
        }

        const size_t quote = line.find('"');
        if (quote != std::string_view::npos && quote < line.find('>')) {
            if (!m_hasSettingName) {
                report("Quote without variable.");
                return kFailed;
            }
            // Without a closing quote, the rest of the line plus a newline starts m_value, and the
            // value stays open for continueValue.
            const size_t close = line.find('"', quote + 1);
            if (close == std::string_view::npos) {
                const std::string_view first = line.substr(quote + 1);
                m_value.assign(first.data(), first.size());
                m_value += '\n';
                m_inValue = true;
                return kLineDone;
            }
            storeValue(line.substr(quote + 1, close - quote - 1));
            line.remove_prefix(close + 1);
            // The rest goes back through readStructure, so a '#' or "//" after the value ends the
            // line as a comment.
            return kStructure;
        }

        // Only a '>' with no '=' or quote before it ends the block; a name still waiting for its
        // value is dropped with the rest of the block state.
        if (line.find('>') != std::string_view::npos) {
            // A later block of the same name replaces the earlier one whole.
            ConfigBlock& block = m_settings[m_blockName];
            // The swap moves the parsed settings into the map without a copy. Clearing m_block
            // then discards what the map's entry held before.
            block.swap(m_block);
            m_block.clear();
            m_blockName.clear();
            m_settingName.clear();
            m_hasSettingName = false;
            m_inBlock = false;
        }
        return kLineDone;
    }

    void storeValue(std::string_view value)
    {
        // operator[] creates the setting on first use, so a name repeated within one block keeps
        // only its last value.
        ConfigSetting& setting = m_block[m_settingName];
        // The view may point into m_value, so AsString is copied from it before m_value is cleared
        // below.
        setting.AsString.assign(value.data(), value.size());
        convertValue(setting);
        m_settingName.clear();
        m_hasSettingName = false;
        m_value.clear();
    }

    ConfigFile::BlockMap& m_settings;
    bool m_inComment = false;
    bool m_inBlock = false;
    bool m_inValue = false;         // a value whose closing quote is on a later line
    bool m_hasSettingName = false;  // a name and its '=' were read; the value is still to come
    String m_blockName;
    String m_settingName;
    String m_value;  // the open value collected so far
    ConfigBlock m_block;
};

// The getters share these: one form of a found setting, or the caller's default.
template <typename Form>
bool readForm(const ConfigSetting* setting, Form ConfigSetting::*form, Form* value)
{
    if (setting == nullptr)
        return false;
    *value = setting->*form;
    return true;
}

template <typename Form>
Form formOr(const ConfigSetting* setting, Form ConfigSetting::*form, Form def)
{
    return setting != nullptr ? setting->*form : def;
}

String stringOr(const ConfigSetting* setting, const char* def)
{
    if (setting != nullptr)
        return setting->AsString;
    return def != nullptr ? String(def) : String();
}

// Looks `setting` up in the block whose name is formatted into 150 bytes.
__attribute__((format(printf, 3, 0))) const ConfigSetting* findInFormattedBlock(const ConfigFile& config,
                                                                                 const char* setting,
                                                                                 const char* format, va_list args)
{
    char block[kBlockNameFormatSize];
    vsnprintf(block, sizeof(block), format, args);
    return config.GetSetting(block, setting);
}

}  // namespace

ConfigFile::ConfigFile() {}

ConfigFile::~ConfigFile() {}

bool ConfigFile::SetSource(const char* file)
{
    // The map is emptied first, so a null path or an unreadable file leaves nothing from an
    // earlier load.
    m_settings.clear();
    if (file == nullptr)
        return false;
    // Exceptions from reading or parsing, such as a failed allocation, are caught, so SetSource
    // answers false instead of throwing.
    try {
        String text;
        if (!readText(file, &text))
            return false;
        ConfigParser parser(m_settings);
        return parser.parse(std::string_view(text.data(), text.size()));
    } catch (...) {
        report("Exception in config parsing.");
        return false;
    }
}

const ConfigSetting* ConfigFile::GetSetting(const char* block, const char* name) const
{
    if (block == nullptr || name == nullptr)
        return nullptr;
    BlockMap::const_iterator foundBlock = m_settings.find(block);
    if (foundBlock == m_settings.end())
        return nullptr;
    ConfigBlock::const_iterator found = foundBlock->second.find(name);
    return found == foundBlock->second.end() ? nullptr : &found->second;
}

bool ConfigFile::GetString(const char* block, const char* name, String* value) const
{
    const ConfigSetting* setting = GetSetting(block, name);
    if (setting == nullptr)
        return false;
    // Copying through c_str() stops at a NUL; no stored value holds one, since reading stops at
    // the first NUL.
    value->assign(setting->AsString.c_str());
    return true;
}

bool ConfigFile::GetBool(const char* block, const char* name, bool* value) const
{
    return readForm(GetSetting(block, name), &ConfigSetting::AsBool, value);
}

bool ConfigFile::GetInt(const char* block, const char* name, int* value) const
{
    return readForm(GetSetting(block, name), &ConfigSetting::AsInt, value);
}

bool ConfigFile::GetFloat(const char* block, const char* name, float* value) const
{
    return readForm(GetSetting(block, name), &ConfigSetting::AsFloat, value);
}

String ConfigFile::GetStringDefault(const char* block, const char* name, const char* def) const
{
    return stringOr(GetSetting(block, name), def);
}

bool ConfigFile::GetBoolDefault(const char* block, const char* name, bool def) const
{
    return formOr(GetSetting(block, name), &ConfigSetting::AsBool, def);
}

int ConfigFile::GetIntDefault(const char* block, const char* name, int def) const
{
    return formOr(GetSetting(block, name), &ConfigSetting::AsInt, def);
}

float ConfigFile::GetFloatDefault(const char* block, const char* name, float def) const
{
    return formOr(GetSetting(block, name), &ConfigSetting::AsFloat, def);
}

bool ConfigFile::GetString(const char* block, char* buffer, const char* name, const char* def, size_t len) const
{
    ASSERT(buffer != nullptr);
    const ConfigSetting* setting = GetSetting(block, name);
    // strncpy pads the first len bytes with NUL when the text is shorter and leaves them
    // unterminated when it is longer; the next line terminates them. With len 4, "abcdef" gives
    // "abcd".
    strncpy(buffer, setting != nullptr ? setting->AsString.c_str() : (def != nullptr ? def : ""), len);
    buffer[len] = '\0';
    return true;
}

String ConfigFile::GetStringVA(const char* setting, const char* def, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    const ConfigSetting* found = findInFormattedBlock(*this, setting, format, args);
    va_end(args);
    return stringOr(found, def);
}

// With format "Realm%u" and 3, the block looked up is "Realm3".
int ConfigFile::GetIntVA(const char* setting, int def, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    const ConfigSetting* found = findInFormattedBlock(*this, setting, format, args);
    va_end(args);
    return formOr(found, &ConfigSetting::AsInt, def);
}

float ConfigFile::GetFloatVA(const char* setting, float def, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    const ConfigSetting* found = findInFormattedBlock(*this, setting, format, args);
    va_end(args);
    return formOr(found, &ConfigSetting::AsFloat, def);
}
