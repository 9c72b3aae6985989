#pragma once
// A connection to ClickHouse's HTTP interface, over libcurl.
//
// One easy handle is kept for the life of the object, so its connection stays open between requests
// (keep-alive) and is made again by libcurl when the server closed it. The user and password go in the
// Authorization header (basic authentication), never into the URL, and are never printed.
//
// Threads: one thread at a time, but AbortAfter may be called from any thread. libcurl's global set-up (curl_global_init) must have run before the
// first object is made: ClickHouseHttp::GlobalInit, from the main thread at start.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "Common/Memory/MemSTLAlloc.h"

typedef void CURL;

class ClickHouseHttp {
public:
    // `url` is the base of the HTTP interface, such as "http://127.0.0.1:8123".
    ClickHouseHttp(const String& url, const String& user, const String& password);
    ~ClickHouseHttp();
    ClickHouseHttp(const ClickHouseHttp&) = delete;
    ClickHouseHttp& operator=(const ClickHouseHttp&) = delete;

    // libcurl's global set-up and its end; main thread, while no other thread uses libcurl.
    // Any thread: requests running `ms` milliseconds from now on, or started after that, end then
    // with an error. Used by a stop, so that a ClickHouse that hangs cannot hold it for a whole request
    // timeout (60 s).
    void AbortAfter(long ms);
    // Any thread: no more aborting.
    void ClearAbort() { m_abortAtMs = 0; }

    static void GlobalInit();
    static void GlobalCleanup();

    // Sends a statement as the request body. True when the server answered 200; *response holds its
    // answer. False otherwise, with *error saying why (the server's own message when it sent one).
    bool Run(const String& statement, String* response, String* error);
    // Sends `statement` (an INSERT ... FORMAT ...) in the URL and `data` as the body.
    bool Insert(const String& statement, const char* data, size_t length, String* error);

private:
    bool Post(const String& url, const char* body, size_t length, String* response, String* error);

    CURL* m_curl;
    String m_url;
    String m_user;
    String m_password;
    std::atomic<int64_t> m_abortAtMs{0};  // monotonic milliseconds, 0 for none
};
