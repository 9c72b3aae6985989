#pragma once
// A private ClickHouse server for tests: Debian's clickhouse-server with its data, logs and
// configuration in a folder of the test, listening on loopback ports nobody uses. It dies with the test
// process (PR_SET_PDEATHSIG), so a failing or crashing test leaves no server behind.

#include <sys/types.h>

#include <string>

namespace scribehall_test {

class ClickHouseServer {
public:
    // Prepares the configuration in `folder` (which must exist); a user "scribe" with `password`.
    ClickHouseServer(const std::string& folder, const std::string& password);
    ~ClickHouseServer();  // Stop

    // Starts the server and waits until it answers; false when it did not within 30 seconds.
    bool Start();
    void Stop();
    // Sends `sig` to the running server (SIGSTOP to make it hang, SIGCONT to wake it).
    void Signal(int sig);

    std::string url() const;
    // Runs a query as the default user; its TabSeparated answer, or "ERROR: ..." when it failed.
    std::string query(const std::string& statement) const;

private:
    std::string m_folder;
    int m_httpPort;
    pid_t m_pid = -1;
};

// The bytes in upper-case hexadecimal, as ClickHouse's hex() writes them.
std::string hex(const std::string& bytes);

}  // namespace scribehall_test
