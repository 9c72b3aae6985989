#pragma once
// Temporary folders and whole files for tests.

#include <string>

namespace test_support {

// A fresh folder under /tmp ("/tmp/<stem>.XXXXXX"), removed with everything in it at the end of the
// scope. A folder that cannot be made fails the test that asked for it.
class TempDir {
public:
    explicit TempDir(const char* stem = "orvo_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // The path of `name` inside the folder.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The whole content of a file; "" when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file's content with `bytes`; a file that cannot be written fails the test.
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace test_support
