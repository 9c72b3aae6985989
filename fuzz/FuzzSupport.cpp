/*
 * Process-wide helpers the fuzz targets share. startRuntime makes the log and TLS singletons once
 * and never frees them. workFolder creates a private mkdtemp folder on first call and registers
 * its removal at exit, and writeFile and freshFolder build their paths inside it. Input consumes
 * the fuzzer's bytes front to back, building wider integers little-endian from byte(), which
 * yields 0 once the input is used up.
 */
#include "fuzz/FuzzSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Common/NGLog.h"
#include "Common/Tls.h"

namespace fuzz {

void startRuntime()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    // The singletons live as long as the process: targets report through them until exit.
    CLog* log = ONEW CLog();
    log->log_level = -1;
    ONEW TLS();
}

namespace {

// A heap string that is never freed, so removeWorkFolder can still read it at exit.
std::string* s_workFolder = nullptr;

void removeWorkFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(*s_workFolder, ignored);
}

}  // namespace

const std::string& workFolder()
{
    if (s_workFolder == nullptr) {
        const char* tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset; mkdtemp replaces the six X's in place, which is why the
        // string's own buffer is passed.
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvo-fuzz-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        s_workFolder = new std::string(pattern);
        atexit(removeWorkFolder);
    }
    return *s_workFolder;
}

std::string writeFile(const std::string& name, const void* data, size_t size)
{
    const std::string path = workFolder() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Checked after the write, so a failure to open and a failure to write both abort here.
    if (!out) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        abort();
    }
    return path;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened inserts nothing, so the result is the empty string.
    content << in.rdbuf();
    return content.str();
}

std::string freshFolder(const std::string& name)
{
    const std::string path = workFolder() + "/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directory(path);
    // The spool refuses folders that group or others may write.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

uint8_t Input::byte()
{
    if (m_size == 0)
        return 0;
    --m_size;
    return *m_data++;
}

uint16_t Input::u16()
{
    uint16_t value = byte();
    // Little-endian: bytes 0x34 then 0x12 give 0x1234; past the end the high byte reads 0.
    return static_cast<uint16_t>(value | byte() << 8);
}

uint32_t Input::u32()
{
    uint32_t value = u16();
    return value | static_cast<uint32_t>(u16()) << 16;
}

uint64_t Input::u64()
{
    uint64_t value = u32();
    return value | static_cast<uint64_t>(u32()) << 32;
}

std::string Input::bytes(size_t count)
{
    // Clamped to what remains, so a count that is too large returns the tail rather than failing.
    if (count > m_size)
        count = m_size;
    std::string out(reinterpret_cast<const char*>(m_data), count);
    m_data += count;
    m_size -= count;
    return out;
}

void fail(const char* file, int line, const char* what)
{
    fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
    abort();
}

}  // namespace fuzz
