#pragma once
// Plain helpers of the log center's tests: temporary directories, whole files and trees, text, and
// polling. Nothing here knows about scribehall itself (Harness.h does).

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace scribehall_test {

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Writes `text` into the file `path`.
void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
// Every regular file under `root`, by its path relative to `root`, with its content.
std::map<std::string, std::string> readTree(const std::string& root);

// Polls `condition` every 50 ms until it holds or timeoutMs have passed.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);

// Lines of `text` (without their newlines).
std::vector<std::string> splitLines(const std::string& text);

// A TCP port of loopback that nobody uses right now.
uint16_t freeTcpPort();

// How often `part` occurs in `text` (overlapping occurrences count).
size_t occurrences(const std::string& text, const std::string& part);
bool hasText(const std::string& text, const std::string& part);

}  // namespace scribehall_test
