/*
 * TempDir makes a folder with mkdtemp and removes its whole tree at scope end; readFile and
 * writeFile move whole files as raw bytes, with failures reported through googletest.
 */
#include "tests/support/Files.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace test_support {

TempDir::TempDir(const char* stem)
{
    std::string pattern = std::string("/tmp/") + stem + ".XXXXXX";
    // mkdtemp fills in the X's in place; on failure m_path stays empty, so the destructor removes
    // nothing.
    if (mkdtemp(&pattern[0]) == nullptr)
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
    else
        m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code error;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, error);
    if (error)
        ADD_FAILURE() << "cannot remove " << m_path << ": " << error.message();
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened leaves the stream failed, so both iterators start at end and
    // the result is empty.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

}  // namespace test_support
