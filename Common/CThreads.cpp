/*
 * Defaults for a pool task: an empty run, and a shutdown that requests termination.
 */
#include "Common/CThreads.h"

CThread::CThread() : ThreadState(THREADSTATE_AWAITING), start_time(0) {}

CThread::~CThread() {}

bool CThread::run()
{
    return false;
}

void CThread::OnShutdown()
{
    SetThreadState(THREADSTATE_TERMINATE);
}
