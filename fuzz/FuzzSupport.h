#pragma once
// What the fuzz targets share: the runtime singletons the library reports through (a console log
// silenced so that reports cost nothing, the per-thread script slots), a private folder for targets whose
// entry point reads files, a reader that cuts the fuzzer's bytes into choices, and the check that turns a
// broken invariant into a crash the fuzzer keeps.
//
// Each target is one small file defining LLVMFuzzerTestOneInput; every input leaves no state behind
// (files are rewritten, objects freed), so that a crash replays from its input alone.

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fuzz {

// Creates the console log (silenced) and the thread slots once per process.
void startRuntime();

// A folder of this process's own under $TMPDIR, made on first use and removed at exit.
const std::string& workFolder();
// Writes the bytes to workFolder()/name, replacing the file; returns its path.
std::string writeFile(const std::string& name, const void* data, size_t size);
// The content of a file, "" when it cannot be read.
std::string readFile(const std::string& path);
// Empties workFolder()/name (made when missing) and returns its path.
std::string freshFolder(const std::string& name);

// Takes choices off the front of the input; once it is used up every choice reads 0 and every byte
// string is empty.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_size == 0; }
    size_t remaining() const { return m_size; }
    uint8_t byte();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    // A number below `bound` (bound > 0).
    uint32_t below(uint32_t bound) { return bound == 0 ? 0 : u32ish(bound) % bound; }
    // Up to `count` bytes.
    std::string bytes(size_t count);
    // A byte count from one byte, then that many bytes: a short string.
    std::string shortString() { return bytes(byte()); }
    // Everything left.
    std::string rest() { return bytes(m_size); }

private:
    // One byte for small bounds, four for large ones: small choices cost the fuzzer one byte.
    uint32_t u32ish(uint32_t bound) { return bound <= 256 ? byte() : u32(); }

    const uint8_t* m_data;
    size_t m_size;
};

// Prints the broken invariant and aborts, which the fuzzer reports as a crash with its input.
[[noreturn]] void fail(const char* file, int line, const char* what);

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) \
            ::fuzz::fail(__FILE__, __LINE__, #condition); \
    } while (0)
