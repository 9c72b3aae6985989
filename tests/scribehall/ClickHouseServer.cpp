#include "tests/scribehall/ClickHouseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "scribehall/ClickHouseHttp.h"
#include "tests/support/Ports.h"
#include "tests/support/Wait.h"

namespace scribehall_test {

using test_support::freeTcpPort;

ClickHouseServer::ClickHouseServer(const std::string& folder, const std::string& password)
    : m_folder(folder), m_httpPort(freeTcpPort())
{
    const int tcpPort = freeTcpPort();
    std::ofstream(m_folder + "/config.xml")
        << "<?xml version=\"1.0\"?>\n<yandex>\n"
        << "  <logger><level>warning</level><log>" << m_folder << "/server.log</log><errorlog>" << m_folder
        << "/server.err.log</errorlog><size>10M</size><count>1</count></logger>\n"
        << "  <http_port>" << m_httpPort << "</http_port>\n"
        << "  <tcp_port>" << tcpPort << "</tcp_port>\n"
        << "  <listen_host>127.0.0.1</listen_host>\n"
        << "  <path>" << m_folder << "/data/</path>\n"
        << "  <tmp_path>" << m_folder << "/tmp/</tmp_path>\n"
        << "  <user_files_path>" << m_folder << "/user_files/</user_files_path>\n"
        << "  <format_schema_path>" << m_folder << "/format_schemas/</format_schema_path>\n"
        << "  <mark_cache_size>67108864</mark_cache_size>\n"
        << "  <uncompressed_cache_size>67108864</uncompressed_cache_size>\n"
        << "  <users_config>" << m_folder << "/users.xml</users_config>\n"
        << "  <default_profile>default</default_profile>\n"
        << "  <default_database>default</default_database>\n"
        << "  <mlock_executable>false</mlock_executable>\n"
        << "</yandex>\n";
    std::ofstream(m_folder + "/users.xml")
        << "<?xml version=\"1.0\"?>\n<yandex>\n  <profiles><default></default></profiles>\n  <users>\n"
        << "    <default><password></password><networks><ip>127.0.0.1</ip></networks>"
        << "<profile>default</profile><quota>default</quota></default>\n"
        << "    <scribe><password>" << password << "</password><networks><ip>127.0.0.1</ip></networks>"
        << "<profile>default</profile><quota>default</quota></scribe>\n"
        << "  </users>\n  <quotas><default></default></quotas>\n</yandex>\n";
}

ClickHouseServer::~ClickHouseServer()
{
    Stop();
}

bool ClickHouseServer::Start()
{
    const std::string config = "--config-file=" + m_folder + "/config.xml";
    const std::string output = m_folder + "/stdout.log";
    m_pid = fork();
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execlp("clickhouse-server", "clickhouse-server", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    bool exited = false;
    const bool answers = test_support::waitFor(
        [&] {
            if (query("SELECT 1") == "1\n")
                return true;
            exited = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
            return exited;
        },
        30000);
    if (exited)
        m_pid = -1;
    return answers && !exited;
}

void ClickHouseServer::Stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

void ClickHouseServer::Signal(int sig)
{
    if (m_pid > 0)
        kill(m_pid, sig);
}

std::string ClickHouseServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_httpPort);
}

std::string ClickHouseServer::query(const std::string& statement) const
{
    ClickHouseHttp http(url().c_str(), "", "");
    String response, error;
    if (!http.Run(statement.c_str(), &response, &error))
        return "ERROR: " + std::string(error.c_str());
    return std::string(response.data(), response.size());
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace scribehall_test
