#pragma once
// Base of every process-wide object. Constructing a second instance, or asking for the instance before
// one exists, fails the system assertion. Singletons are created and deleted from one thread, at start
// and at shutdown; creation and destruction take no lock.

#include "Common/Assert.h"
#include "Common/Memory/MemAllocObj.h"

template <class T>
class Singleton : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    // The base pointer is kept: T does not exist yet while this constructor runs, so the cast to T*
    // waits until the instance is asked for.
    Singleton()
    {
        ASSERT(mSingleton == 0);
        mSingleton = this;
    }
    virtual ~Singleton() { mSingleton = 0; }
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

    static T& getSingleton()
    {
        ASSERT(mSingleton);
        return *static_cast<T*>(mSingleton);
    }
    static T* getSingletonPtr() { return static_cast<T*>(mSingleton); }

protected:
    static Singleton* mSingleton;
};

template <class T>
Singleton<T>* Singleton<T>::mSingleton = 0;
