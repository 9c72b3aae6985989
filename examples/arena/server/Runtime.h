#pragma once
// The arena's runtime: the library's singletons, created in dependency order and deleted in reverse.
//
//   CLog                   console log, first: every other part writes to it
//   CThreadPool            the pool that runs the socket worker; its threads start with StartThreads,
//                          once the settings every thread reads (the log level) are final
//   FastQueueNodePool      nodes of the Inbox (a FastQueue)
//   MainConfig             the configuration file
//   TLS                    per-thread script slots (the world thread sets its own)
//   SocketGarbageCollector frees closed connections once no callback can be inside them
//   SocketMgr              epoll and the connection table
//   ENet                   for the log client, its allocations on the tagged allocator

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    bool NetworkReady() const { return m_enet; }
    void StartThreads();

private:
    bool m_enet;
};
