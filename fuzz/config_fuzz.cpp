// The configuration file parser: any file text, then look-ups of the shipped block and setting names.
#include <string.h>

#include "Common/Config.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The empty block name and the unknown "a" make the loop look up missing blocks and settings too.
const char* const kBlocks[] = {"", "Listen", "LogLevel", "LogPath", "RelayServer", "ClickHouse", "Stats", "a"};
const char* const kNames[] = {"Host", "Port", "WorldServerPort", "Screen", "Platform", "bRelay", "Url", "a"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::startRuntime();
    const std::string path = fuzz::writeFile("fuzz.conf", data, size);
    ConfigFile config;
    config.SetSource(path.c_str());
    // GetString is told 16 of the 17 bytes, leaving a spare byte so a copy one past the given size
    // stays inside the array for the check below.
    char buffer[17];
    for (const char* block : kBlocks) {
        for (const char* name : kNames) {
            const ConfigSetting* setting = config.GetSetting(block, name);
            if (setting != nullptr)
                FUZZ_CHECK(setting->AsBool == (setting->AsInt > 0));
            config.GetString(block, buffer, name, "default", sizeof(buffer) - 1);
            FUZZ_CHECK(strlen(buffer) < sizeof(buffer));
            config.GetStringDefault(block, name, nullptr);
            config.GetFloatDefault(block, name, 0.5f);
        }
        // Each block name also reaches GetIntVA through a "%s" format.
        config.GetIntVA("Port", 0, "%s", block);
    }
    return 0;
}
