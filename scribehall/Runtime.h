#pragma once
// The owner of the log center's process-wide objects for one run.
//
// The constructor creates the singletons in start order: CLog, CThreadPool, CServer, FastQueueNodePool,
// MainConfig, DataHandler (which creates RelayLogMgr) and TLS, and then initialises ENet with the
// allocation hooks of the tagged allocator. The destructor deletes them in the reverse order, whatever
// path the run took: TLS, DataHandler (the relay first, so its connection is closed while ENet is still
// up), MainConfig and FastQueueNodePool; then it writes "Shutdown complete.", ends ENet and deletes
// CServer, CThreadPool and CLog.
//
// Threads: created and deleted by the main thread while no other thread of the program runs (the thread
// pool has been shut down by CServer::Run before the owner goes away). Only appRun creates one.

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // False when ENet could not be initialised (reported): the server cannot run.
    bool NetworkReady() const { return m_network; }

private:
    bool m_network;
};
