#pragma once
// Plain helpers of the log center's tests: whole trees of files, text, and (from tests/support)
// temporary folders, files, waiting and free ports under the names the tests use. Nothing here knows
// about scribehall itself (Harness.h does).

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/Ports.h"
#include "tests/support/Wait.h"

namespace scribehall_test {

using test_support::freeTcpPort;
using test_support::freeUdpPort;
using test_support::readFile;
using test_support::TempDir;
using test_support::waitFor;
using test_support::writeFile;

// Every regular file under `root`, by its path relative to `root`, with its content.
std::map<std::string, std::string> readTree(const std::string& root);

// Lines of `text` (without their newlines).
std::vector<std::string> splitLines(const std::string& text);

// How often `part` occurs in `text` (overlapping occurrences count).
size_t occurrences(const std::string& text, const std::string& part);
bool hasText(const std::string& text, const std::string& part);

}  // namespace scribehall_test
