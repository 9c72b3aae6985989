#include "Common/Threading/Mutex.h"

#include <mutex>

bool Mutex::attr_initalized = false;
pthread_mutexattr_t Mutex::attr;

Mutex::Mutex()
{
    // The first Mutex may be built by the allocation tracker during static initialisation, or by two
    // threads at once later: set the shared attribute up exactly once.
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        attr_initalized = true;
    });
    pthread_mutex_init(&mutex, &attr);
}

Mutex::~Mutex()
{
    pthread_mutex_destroy(&mutex);
}
