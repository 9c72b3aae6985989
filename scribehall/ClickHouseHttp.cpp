#include "scribehall/ClickHouseHttp.h"

#include <stdio.h>
#include <time.h>

#include <curl/curl.h>

namespace {

const long kConnectTimeoutMs = 3000;
const long kRequestTimeoutMs = 60000;

int64_t monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// libcurl's progress callback, at least once a second while a request runs: non-zero ends it.
int checkAbort(void* abortAtMs, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    int64_t at = static_cast<std::atomic<int64_t>*>(abortAtMs)->load();
    return at != 0 && monotonicMs() >= at ? 1 : 0;
}
const size_t kMaxErrorText = 300;  // bytes of a server's message kept for reports

size_t collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<String*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

ClickHouseHttp::ClickHouseHttp(const String& url, const String& user, const String& password)
    : m_curl(curl_easy_init()), m_url(url), m_user(user), m_password(password)
{
    while (!m_url.empty() && m_url.back() == '/')
        m_url.pop_back();
}

ClickHouseHttp::~ClickHouseHttp()
{
    if (m_curl != nullptr)
        curl_easy_cleanup(m_curl);
}

void ClickHouseHttp::GlobalInit()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

void ClickHouseHttp::AbortAfter(long ms)
{
    m_abortAtMs = monotonicMs() + ms;
}

void ClickHouseHttp::GlobalCleanup()
{
    curl_global_cleanup();
}

bool ClickHouseHttp::Run(const String& statement, String* response, String* error)
{
    return Post(m_url + "/", statement.data(), statement.size(), response, error);
}

bool ClickHouseHttp::Insert(const String& statement, const char* data, size_t length, String* error)
{
    if (m_curl == nullptr) {
        *error = "libcurl could not make a handle";
        return false;
    }
    char* escaped = curl_easy_escape(m_curl, statement.data(), static_cast<int>(statement.size()));
    if (escaped == nullptr) {
        *error = "out of memory";
        return false;
    }
    String url = m_url + "/?query=" + escaped;
    curl_free(escaped);
    String response;
    return Post(url, data, length, &response, error);
}

bool ClickHouseHttp::Post(const String& url, const char* body, size_t length, String* response, String* error)
{
    response->clear();
    if (m_curl == nullptr) {
        *error = "libcurl could not make a handle";
        return false;
    }
    curl_easy_reset(m_curl);  // options only: the connection cache stays
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, checkAbort);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, &m_abortAtMs);
    curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, response);
    if (!m_user.empty()) {
        curl_easy_setopt(m_curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(m_curl, CURLOPT_USERNAME, m_user.c_str());
        curl_easy_setopt(m_curl, CURLOPT_PASSWORD, m_password.c_str());
    }
    CURLcode result = curl_easy_perform(m_curl);
    if (result != CURLE_OK) {
        *error = result == CURLE_ABORTED_BY_CALLBACK ? "no answer within the stop's time" : curl_easy_strerror(result);
        return false;
    }
    long status = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200)
        return true;
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "HTTP %ld: ", status);
    *error = prefix;
    error->append(*response, 0, kMaxErrorText);
    while (!error->empty() && (error->back() == '\n' || error->back() == ' '))
        error->pop_back();
    return false;
}
