#pragma once
// Base of every process-wide object. Constructing a second instance, or asking for the instance before
// one exists, fails the system assertion. Singletons are created and deleted from one thread, at start
// and at shutdown; creation and destruction take no lock.

#include "Common/Assert.h"
#include "Common/Memory/MemAllocObj.h"

template <class T>
class Singleton : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    Singleton()
    {
        ASSERT(mSingleton == 0);
        mSingleton = static_cast<T*>(this);
    }
    virtual ~Singleton() { mSingleton = 0; }
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

    static T& getSingleton()
    {
        ASSERT(mSingleton);
        return *mSingleton;
    }
    static T* getSingletonPtr() { return mSingleton; }

protected:
    static T* mSingleton;
};

template <class T>
T* Singleton<T>::mSingleton = 0;
