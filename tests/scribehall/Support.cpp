/*
 * Helpers for the tests: they load a folder tree into a map from relative path to file content,
 * split text into lines, and count or find substrings. The filesystem calls take an error code
 * instead of throwing.
 */
#include "tests/scribehall/Support.h"

#include <filesystem>
#include <sstream>

namespace scribehall_test {

namespace fs = std::filesystem;

std::map<std::string, std::string> readTree(const std::string& root)
{
    std::map<std::string, std::string> files;
    std::error_code error;
    // A root that does not exist gives an empty map rather than an error.
    if (!fs::exists(root, error))
        return files;
    for (fs::recursive_directory_iterator it(root, error), end; it != end; it.increment(error))
        if (it->is_regular_file(error))
            files[fs::relative(it->path(), root, error).string()] = readFile(it->path().string());
    return files;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline, so "a\nb\n" gives two lines and a last line without a newline is
    // still kept.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search restarts one byte after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

bool hasText(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace scribehall_test
