#pragma once
// The calling thread's script context, for code that has no handle to it: the script engine object, the
// Lua state, the registry index of the script function that makes string buffers, and a call depth.
// Each thread sets and reads only its own values; TLS never interprets them and frees nothing.
//
// One TLS per process, created before any thread uses it and destroyed, if at all, after those threads
// have ended. A slot whose key could not be created reads as unset.

#include <stdint.h>

#include "Common/Singleton.h"
#include "Common/Threading/ThreadTss.h"

class TLS : public Singleton<TLS> {
public:
    TLS() {}

    void SetThreadLuaEngine(void* engine) { m_luaThreadEngine.Set(engine); }
    void* GetThreadLuaEngine() const { return m_luaThreadEngine.Get(); }

    void SetThreadLuaState(void* state) { m_luaThreadState.Set(state); }
    void* GetThreadLuaState() const { return m_luaThreadState.Get(); }

    // Keeps the pointer, not the value: the integer belongs to the caller, must outlive its use in this
    // thread, and is read afresh by every Get. Null clears the slot.
    void SetThreadGetLuaStringFuncIndex(int32_t* index) { m_luaStringFuncIndex.Set(index); }
    // The integer behind this thread's pointer, or -1 when the thread set none.
    int32_t GetThreadLuaStringFuncIndex() const;

    // The value itself lives in the slot; 0 when the thread set none.
    void SetLuaCallDepth(int32_t depth);
    int32_t GetLuaCallDepth() const;

private:
    // Keys are created in this order and deleted in the reverse one.
    ThreadSpecificPtr m_luaThreadEngine;
    ThreadSpecificPtr m_luaThreadState;
    ThreadSpecificPtr m_luaStringFuncIndex;
    ThreadSpecificPtr m_luaCallDepth;
};

#define sTLS TLS::getSingleton()
