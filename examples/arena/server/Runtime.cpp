#include "examples/arena/server/Runtime.h"

#include <enet/enet.h>

#include "Common/Config.h"
#include "Common/Enet/callbacks.h"
#include "Common/NGLog.h"
#include "Common/Network/Socket.h"
#include "Common/Network/SocketMgrLinux.h"
#include "Common/Threading/FastQueue.h"
#include "Common/Threading/ThreadPool.h"
#include "Common/Tls.h"

Runtime::Runtime()
{
    ONEW CLog();
    sLog.log_level = 2;  // no debug lines: the pool writes one per thread event
    ONEW CThreadPool();
    ONEW FastQueueNodePool();
    ONEW MainConfig();
    ONEW TLS();
    ONEW SocketGarbageCollector();
    ONEW SocketMgr();
    ENetCallbacks callbacks = {nullptr, nullptr, nullptr};
    m_enet = enet_initialize_with_callbacks(ENET_VERSION, &callbacks) == 0;
    if (!m_enet)
        sLog.Error("Arena", "ENet could not be initialised");
}

void Runtime::StartThreads()
{
    CThreadPool::getSingleton().Startup();
}

Runtime::~Runtime()
{
    if (m_enet)
        enet_deinitialize();
    // The worker is stopped (Main) before the manager goes; the collector then frees what is left.
    delete SocketMgr::getSingletonPtr();
    delete SocketGarbageCollector::getSingletonPtr();
    delete TLS::getSingletonPtr();
    delete MainConfig::getSingletonPtr();
    CThreadPool::getSingleton().Shutdown();
    delete FastQueueNodePool::getSingletonPtr();
    delete CThreadPool::getSingletonPtr();
    delete CLog::getSingletonPtr();
}
