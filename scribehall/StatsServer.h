#pragma once
// The metrics endpoint of the log center: GET /metrics over HTTP, answered with renderMetrics of the
// log store's and the relay's counters (Prometheus text format). Served by libmicrohttpd on a thread of
// its own, in its epoll mode, which serves sockets whatever their descriptor number (select() stops at
// 1024, and every log name keeps a file open). A connection idle for 3 seconds is closed, and up to 1024
// may be open at once, so that slow or idle clients do not keep a scraper out.
//
// Configuration: "Stats"/"Port" (missing or 0: no endpoint) and "Stats"/"Host" (default "127.0.0.1",
// an IPv4 address or a name that resolves to one).
//
// Life: created and started by CServer::Run on the main thread once the configuration is loaded; the
// destructor ends the HTTP thread, before DataHandler and RelayLogMgr (whose counters it reads) are
// deleted. An endpoint that cannot listen is reported and the server runs on without it.

struct MHD_Daemon;

class StatsServer {
public:
    StatsServer();
    ~StatsServer();
    StatsServer(const StatsServer&) = delete;
    StatsServer& operator=(const StatsServer&) = delete;

    // Reads "Stats" from MainConfig and starts listening. False when the endpoint is off or cannot
    // listen (reported).
    bool Start();

private:
    MHD_Daemon* m_daemon;
};
