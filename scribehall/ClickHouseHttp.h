#pragma once
// A connection to ClickHouse's HTTP interface, over libcurl.
//
// One easy handle is kept for the life of the object, so its connection stays open between requests
// (keep-alive) and is made again by libcurl when the server closed it. The user and password go in the
// Authorization header (basic authentication), never into the URL, and are never printed.
//
// Threads: one thread at a time. libcurl's global set-up (curl_global_init) must have run before the
// first object is made: ClickHouseHttp::GlobalInit, from the main thread at start.

#include <stddef.h>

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
};
