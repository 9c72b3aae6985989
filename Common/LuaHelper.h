#pragma once
// How native objects become script objects, and how native code calls script functions.
//
// Boxes. A script sees a native object of a given kind as a box: a full userdata whose only word is
// the object pointer, carrying the kind's metatable. Each kind has a kind word ("worldpacket",
// "cstdstring", ...) from which its two registry names are made: the metatable "__<word>_mt" and the
// box registry "__<word>_ubox", a weak-valued table mapping the object pointer to its live box, so
// that pushing one object twice yields one box. A box whose object went away holds null.
//
// Ownership. A script-owned kind has a "__gc" that takes the object out of its box (LuaHelper::gc)
// and deletes it. A native-owned kind has no "__gc", or one that only takes the object out; when the
// native side destroys the object it calls LuaHelper::clearUd so that the box, if any, holds null from
// then on.
//
// Finalization. When a box becomes garbage, Lua 5.3 drops it from the weak box registry before any
// finalizer of that cycle runs, and those finalizers run in any order: the finalizer of an owner (a
// tree of its nodes, a script table holding a result) may destroy an object whose box still holds it
// and awaits its own finalizer, or is reached again through the dying owner. So the box registry of
// a kind opened with a "__gc" (openKind, LuaBox<T>::open) also lists, for every box that still holds
// its object, the box's address by object, in a table the collector does not clear (index 1 of the
// registry's metatable). With it
// clearUd empties a box that awaits finalization (its "__gc" then gets null from gc, a method called
// through a resurrected reference sees no object), and push of an object whose old box awaits
// finalization gives a new box that takes the object over while the old one is emptied. What every
// kind must keep to, so that no listed box is freed while listed:
//   - its "__gc" checks the box's kind, then takes the object out with gc before it frees or releases
//     it (clearUd first would leave gc nothing to hand back);
//   - its metatable keeps its "__gc" for as long as boxes of it live (a box listed because of it must
//     be finalized, not only freed).
// A kind opened without "__gc" lists nothing: its garbage boxes are freed unseen, with no finalizer
// between.
//
// Writing a binding. Name the kind once, next to the class:
//
//     LUA_KIND(StdString, "cstdstring");
//
// then use LuaBox<T> for everything about boxes, either as a base (class StdString : public String,
// public LuaBox<StdString>, which gives StdString::check and StdString::push) or directly
// (LuaBox<Node>::push(L, node)):
//
//     LuaBox<T>::open(L, methods)  the opening convention: the metatable with the methods and "__index"
//                                  pointing at itself (only when new), then the box registry
//     LuaBox<T>::check(L, i)       the object in a box of this kind at i; null for anything else,
//                                  including a box whose object was cleared
//     LuaBox<T>::push(L, obj)      pushes obj's box (nil for a null obj)
//     LuaBox<T>::pushNew(L, make)  a constructor's push: the box first, then the object make() returns
//     LuaBox<T>::collect           a ready "__gc" for script-owned kinds: detaches and deletes
//     LuaBox<T>::detach(L, obj)    clearUd for native-owned kinds, from the object's destructor
//
// Argument checks: LUA_CHECK(L, cond) and LUA_CHECK_TEXT(L, cond, text) of Common/Assert.h, the
// failed-argument reaction of every binding (the report on standard error, then the script error
// "lua stack").
//
// Lua errors jump (longjmp, Lua is built as C): no object with a destructor may be alive in a C++
// frame across any call that can raise: LUA_CHECK, luaL_check*, and any Lua call that allocates
// (which can run finalizers). Check arguments first, then work, then push.
//
// Module openers have C linkage, as Lua's own do: extern "C" int luaopen_<name>(lua_State*).
//
// Threads: every operation works on the given state only; a state is used by one thread at a time.

#include <lua.hpp>

#include "Common/Assert.h"

class LuaHelper {
public:
    // Prepares the box registry `ubox` of one kind; keeps an existing one, so a module may open twice.
    static void initUBox(lua_State* L, const char* ubox);

    // Pushes the box of `obj`: the live one if the registry holds it, else a new box with the
    // metatable registered as `mt` (taking obj over from a box that awaits its finalizer). A null obj
    // pushes nil.
    static void push(lua_State* L, void* obj, const char* mt, const char* ubox);

    // Boxes for new objects, made before the object: an error raised while a box is made (a failed
    // allocation, or a finalizer's error coming out of the collection that allocation ran) then loses
    // nothing. newBox pushes a box with the metatable `mt` holding null. adopt puts `obj` into that
    // box, which must be on the top, and registers it; from the moment obj is in, the box owns it,
    // so an error raised by the registration leaves obj to the box's "__gc".
    static void** newBox(lua_State* L, const char* mt);
    static void adopt(lua_State* L, void** box, void* obj, const char* ubox);

    // From a "__gc": the object in the box at index 1 (a box of this kind, checked by the caller), which
    // from now on holds null; null when index 1 holds no box or a cleared one. The caller frees or
    // releases what it gets.
    static void* gc(lua_State* L, const char* ubox);

    // The native side is done with `obj`: its box, if any, holds null and obj no longer maps to it;
    // also a box that awaits its finalizer. Harmless without a box, and inside that box's own "__gc"
    // once gc took the object out.
    static void clearUd(lua_State* L, void* obj, const char* ubox);

    // Reports a script error, printf-style, on the console log (standard error without one).
    static void printError(lua_State* L, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Pushes the function that registry reference `ref` holds and returns true. When the reference
    // holds anything else, reports "[LUA ERROR] function refid '%d' does not reference a Lua function"
    // and pushes nothing: the caller skips the call.
    static bool pushFunction(lua_State* L, int ref);

    // Protected call of the function lying under its `nargs` arguments. True: function and arguments
    // are replaced by exactly `nresults` results. False: the error and its traceback are reported,
    // function and arguments are gone and nothing is pushed. luaCall serves runtime callbacks (trees,
    // machines, the string factory); luaRawCall serves comparators, which run inside a structure's
    // operation and are expected not to fail: both report failures the same way, under their own name.
    static bool luaCall(lua_State* L, int nargs, int nresults);
    static bool luaRawCall(lua_State* L, int nargs, int nresults);

    // One message handler for all the callbacks of an operation, which saves luaCall's placing of a
    // handler below each function. pushHandler pushes it and returns its stack index; the operation
    // keeps it there until its last callback returned. callWithHandler is luaCall with the handler at
    // `handler`, an index from pushHandler in the calling C function's own frame (an index of another
    // frame means another slot); with 0 it simply is luaCall.
    static int pushHandler(lua_State* L);
    static bool callWithHandler(lua_State* L, int nargs, int nresults, int handler)
    {
        if (__builtin_expect(isClosing(L), 0)) {
            lua_pop(L, nargs + 1);
            return false;
        }
        if (handler == 0)
            return luaCall(L, nargs, nresults);
        if (lua_pcall(L, nargs, nresults, handler) == LUA_OK)
            return true;
        reportFailure(L, "callback");
        return false;
    }

    // Closing a state. lua_close runs the finalizers of every box, and a box that a script function
    // makes there is swept without its own finalizer, so no script function may run then. A host
    // closes its states with closeState, which closes the state with its finalizers marked as running
    // at close; while they do, isClosing is true for the state and its threads, and the call helpers
    // above skip their function (pop it and its arguments, report nothing, return false): a finalizer
    // then only gives back what it holds.
    static void closeState(lua_State* L);
    static bool isClosing(lua_State* L)
    {
        return __builtin_expect(s_closing != nullptr, 0) && closingThreadOf(L);
    }

    // Message handler for lua_pcall: the error text (or a description of a non-text error object)
    // followed by a traceback of the failing stack.
    static int traceback(lua_State* L);

    // The object pointer in a full userdata carrying the metatable registered as `mt`, else null.
    // `slot` is the kind's number from newKindSlot, under which the metatable is cached.
    static void* toObject(lua_State* L, int index, const char* mt, int slot);
    // A new kind number, unique in the process.
    static int newKindSlot();

    // The opening convention: luaL_newmetatable(mt); if new, the methods and "__index" = itself; pop;
    // then initUBox(ubox), and the listing of boxes awaiting finalization when the metatable has a
    // "__gc".
    static void openKind(lua_State* L, const char* mt, const char* ubox, const luaL_Reg* methods);

    // Raises the script error "not enough memory" (kNotEnoughMemory), as Lua does when its allocator
    // fails: for native storage that a script asked to grow and the heap cannot serve.
    static constexpr const char* kNotEnoughMemory = "not enough memory";
    [[noreturn]] static void outOfMemory(lua_State* L);

private:
    // The main thread of the state being closed on this thread, or null.
    static thread_local lua_State* s_closing;
    static bool closingThreadOf(lua_State* L);
    static bool protectedCall(lua_State* L, int nargs, int nresults, const char* caller);
    // Reports the failure of a protected call, whose error is on the top, and pops it.
    static void reportFailure(lua_State* L, const char* caller);
};

// The registry names of one kind, specialised by LUA_KIND.
template <class T>
struct LuaKind;

#define LUA_KIND(Type, word)                                              \
    template <>                                                           \
    struct LuaKind<Type> {                                                \
        static constexpr const char* metatable = "__" word "_mt";         \
        static constexpr const char* boxes = "__" word "_ubox";           \
    }

template <class T>
class LuaBox {
public:
    static void open(lua_State* L, const luaL_Reg* methods)
    {
        LuaHelper::openKind(L, LuaKind<T>::metatable, LuaKind<T>::boxes, methods);
    }
    static T* check(lua_State* L, int index)
    {
        static const int slot = LuaHelper::newKindSlot();
        return static_cast<T*>(LuaHelper::toObject(L, index, LuaKind<T>::metatable, slot));
    }
    static void push(lua_State* L, T* obj) { LuaHelper::push(L, obj, LuaKind<T>::metatable, LuaKind<T>::boxes); }
    // Pushes the box of a new object: the box first, then `make()` (which makes the object and must
    // not raise once it has allocated it), then the object into the box.
    template <class Make>
    static void pushNew(lua_State* L, Make make)
    {
        void** box = LuaHelper::newBox(L, LuaKind<T>::metatable);
        LuaHelper::adopt(L, box, static_cast<T*>(make()), LuaKind<T>::boxes);
    }
    // "__gc" of a script-owned kind. A box of another kind handed in by a script frees nothing.
    static int collect(lua_State* L)
    {
        if (check(L, 1) != nullptr)
            delete static_cast<T*>(LuaHelper::gc(L, LuaKind<T>::boxes));
        return 0;
    }
    static void detach(lua_State* L, T* obj) { LuaHelper::clearUd(L, obj, LuaKind<T>::boxes); }
};
