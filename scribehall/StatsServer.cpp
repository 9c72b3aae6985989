/*
 * Serves the metrics over HTTP. Start reads the "Stats" settings, resolves the host to one IPv4
 * address and starts a libmicrohttpd daemon bound to it, with answer as its handler. answer runs
 * on the daemon's own thread for each request: it checks the method and the path, then renders the
 * store's, the relay's and the sink's counters into one text body that respond sends. The
 * destructor stops the daemon. The only state this code reads is those singletons' counters, and
 * it reads them afresh on every request.
 */
#include "scribehall/StatsServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <microhttpd.h>

#include "Common/Config.h"
#include "Common/NGLog.h"
#include "scribehall/ClickHouseSink.h"
#include "scribehall/DataHandler.h"
#include "scribehall/Metrics.h"
#include "scribehall/RelayLogMgr.h"
#include "scribehall/Settings.h"

namespace {

// The console log source of every report this file makes.
const char* const kSource = "Stats";
// Idle or trickling clients are cut after a few seconds, and room is left for many of them at once, so
// that a scraper gets through while they hold their connections.
const unsigned kMaxConnections = 1024;
const unsigned kConnectionTimeoutSeconds = 3;

// A dotted IPv4 literal is taken as it stands, so it never goes through name resolution. Any other
// text goes to getaddrinfo, limited to IPv4, and the first result is used.
bool resolveIPv4(const String& host, in_addr* address)
{
    if (inet_pton(AF_INET, host.c_str(), address) == 1)
        return true;
    // Value-initialised so that every hint except the family is zero, as getaddrinfo expects.
    addrinfo hints = addrinfo();
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    // The address was copied out above, so freeing the list leaves it intact.
    freeaddrinfo(found);
    return true;
}

// MHD_RESPMEM_MUST_COPY makes the library copy the body, so the caller's string may die as soon as
// this returns. The result is MHD_NO when no response can be built.
MHD_Result respond(MHD_Connection* connection, unsigned status, const char* type, const char* body, size_t length)
{
    MHD_Response* response =
        MHD_create_response_from_buffer(length, const_cast<char*>(body), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_Result result = MHD_queue_response(connection, status, response);
    // Queueing holds its own reference, so dropping this one frees the response only after it has
    // been sent.
    MHD_destroy_response(response);
    return result;
}

// Runs on libmicrohttpd's thread.
MHD_Result answer(void*, MHD_Connection* connection, const char* url, const char* method, const char*, const char*,
                  size_t*, void**)
{
    static const char kNotFound[] = "Not found: the metrics are at /metrics\n";
    static const char kNotAllowed[] = "Only GET\n";
    // HEAD takes the same path as GET; every other method gets 405.
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", kNotAllowed, sizeof(kNotAllowed) - 1);
    // Only the exact path matches; "/" and "/metrics/" get 404.
    if (strcmp(url, "/metrics") != 0)
        return respond(connection, MHD_HTTP_NOT_FOUND, "text/plain", kNotFound, sizeof(kNotFound) - 1);
    // The relay singleton may be null and the store may have no sink. Their counters then go to
    // renderMetrics as null, and the last error as an empty string.
    RelayLogMgr* relay = RelayLogMgr::getSingletonPtr();
    const DataHandler& store = DataHandler::getSingleton();
    const ClickHouseSink* sink = store.Sink();
    String text = renderMetrics(store.Counters(), relay != nullptr ? &relay->Counters() : nullptr,
                                sink != nullptr ? &sink->Counters() : nullptr,
                                sink != nullptr ? sink->LastError() : String());
    // Version 0.0.4 is the Prometheus text exposition format.
    return respond(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", text.data(), text.size());
}

}  // namespace

StatsServer::StatsServer() : m_daemon(nullptr) {}

StatsServer::~StatsServer()
{
    // A server whose Start never succeeded has no daemon to stop.
    if (m_daemon != nullptr)
        MHD_stop_daemon(m_daemon);
}

bool StatsServer::Start()
{
    MainConfig& config = MainConfig::getSingleton();
    int64_t port = 0;
    // A port of 0, or a setting that cannot be read, leaves the endpoint off before anything is
    // bound.
    if (!readSettingInteger(config, "Stats", "Port", &port) || port == 0)
        return false;
    String host = config.GetStringDefault("Stats", "Host", "127.0.0.1");
    sockaddr_in address = sockaddr_in();
    address.sin_family = AF_INET;
    // Because MHD_OPTION_SOCK_ADDR is passed, the daemon binds this address. Host and port
    // therefore both come from here; for example, 9100 is stored in network byte order.
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (!resolveIPv4(host, &address.sin_addr)) {
        sLog.Error(kSource, "Stats host \"%s\" does not resolve to an address: no metrics.", host.c_str());
        return false;
    }
    // epoll: every log name keeps a file open, so the sockets' descriptors are far above select()'s 1024.
    m_daemon = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD, static_cast<uint16_t>(port), nullptr, nullptr,
                                &answer, nullptr,
                                MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                                MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_END);
    if (m_daemon == nullptr) {
        sLog.Error(kSource, "Cannot serve metrics on %s:%d: no metrics.", host.c_str(), static_cast<int>(port));
        return false;
    }
    sLog.Notice(kSource, "Metrics on http://%s:%d/metrics", host.c_str(), static_cast<int>(port));
    return true;
}

