/*
 * Builds the run's singletons and tears them down around ENet. The destructor holds no pointers of
 * its own and reaches each object through getSingletonPtr. ENet's start result is kept so that
 * NetworkReady can refuse to run, and so that ENet is ended only if it started.
 */
#include "scribehall/Runtime.h"

#include <enet/enet.h>

#include "Common/Config.h"
#include "Common/Enet/callbacks.h"
#include "Common/NGLog.h"
#include "Common/Threading/FastQueue.h"
#include "Common/Threading/ThreadPool.h"
#include "Common/Tls.h"
#include "scribehall/DataHandler.h"
#include "scribehall/Server.h"

Runtime::Runtime()
{
    ONEW CLog();
    ONEW CThreadPool();
    ONEW CServer();
    ONEW FastQueueNodePool();
    ONEW MainConfig();
    ONEW DataHandler();
    ONEW TLS();

    // Through the hook's own entry point, so that ENet's allocations reach the tagged allocator.
    ENetCallbacks callbacks = {nullptr, nullptr, nullptr};
    // ENet counts as up only when the call returns zero; every other result leaves m_network
    // false, and Run is not expected to proceed.
    m_network = enet_initialize_with_callbacks(ENET_VERSION, &callbacks) == 0;
    if (!m_network)
        sLog.Error("Loop", "ENet could not be initialised.");
}

Runtime::~Runtime()
{
    delete TLS::getSingletonPtr();
    delete DataHandler::getSingletonPtr();
    delete MainConfig::getSingletonPtr();
    delete FastQueueNodePool::getSingletonPtr();
    // ReportStop needs CServer and CLog, so it runs after the store is gone and before either of
    // those is deleted. The figures it prints were stored earlier by Run.
    CServer::getSingleton().ReportStop();
    sLog.Notice("Shutdown", "Shutdown complete.");
    if (m_network)
        enet_deinitialize();
    delete CServer::getSingletonPtr();
    delete CThreadPool::getSingletonPtr();
    delete CLog::getSingletonPtr();
}
