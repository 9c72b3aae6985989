#include "Common/LuaHelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Memory/MemAllocObj.h"
#include "tests/Common/ScriptTestSupport.h"

using testing::HasSubstr;

namespace {
struct Widget;
struct Owner;
struct Plain;
}  // namespace

LUA_KIND(Widget, "testwidget");
LUA_KIND(Owner, "testowner");
LUA_KIND(Plain, "testplain");

namespace {

// A script kind made only for these tests: counts its deletions. A widget may belong to a native
// owner instead of its box; like every native-owned object it detaches its box when it dies.
struct Widget : Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
    static int deleted;
    int value = 7;
    bool owned = false;
    ~Widget()
    {
        ++deleted;
        if (BevTask::m_luaState != nullptr)
            LuaBox<Widget>::detach(BevTask::m_luaState, this);
    }
};
int Widget::deleted = 0;

// A native owner of one widget, itself owned by its script box.
struct Owner : Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
    Widget* widget = nullptr;
    ~Owner() { delete widget; }
};

// A native-owned kind whose boxes have no "__gc", as connections.
struct Plain : Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
    ~Plain() { LuaBox<Plain>::detach(BevTask::m_luaState, this); }
};

int Plain_alive(lua_State* L)
{
    lua_pushboolean(L, LuaBox<Plain>::check(L, 1) != nullptr);
    return 1;
}

int Widget_value(lua_State* L)
{
    Widget* widget = LuaBox<Widget>::check(L, 1);
    LUA_CHECK_TEXT(L, widget != nullptr, "widget != __null");
    lua_pushinteger(L, widget->value);
    return 1;
}

// "__gc": deletes the widget unless a native owner holds it.
int Widget_gc(lua_State* L)
{
    Widget* widget = LuaBox<Widget>::check(L, 1);
    if (widget == nullptr)
        return 0;
    LuaHelper::gc(L, LuaKind<Widget>::boxes);
    if (!widget->owned)
        delete widget;
    return 0;
}

// A "__gc" that detaches the box first, as a native owner would while the box awaits finalization.
int Widget_detachingGc(lua_State* L)
{
    Widget* widget = LuaBox<Widget>::check(L, 1);
    if (widget != nullptr) {
        LuaBox<Widget>::detach(L, widget);
        EXPECT_EQ(LuaHelper::gc(L, LuaKind<Widget>::boxes), nullptr);
        delete widget;
    }
    return 0;
}

// rebox(lightuserdata): the box of that widget.
int Widget_rebox(lua_State* L)
{
    LuaBox<Widget>::push(L, static_cast<Widget*>(lua_touserdata(L, 1)));
    return 1;
}

const luaL_Reg kWidgetMethods[] = {
    {"value", Widget_value},
    {"__gc", Widget_gc},
    {nullptr, nullptr},
};

const luaL_Reg kOwnerMethods[] = {
    {"__gc", LuaBox<Owner>::collect},
    {nullptr, nullptr},
};

class LuaHelperTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        LuaBox<Widget>::open(L, kWidgetMethods);
        LuaBox<Owner>::open(L, kOwnerMethods);
        Widget::deleted = 0;
    }

    // Boxes `widget` into the global `name`.
    void pushGlobal(Widget* widget, const char* name)
    {
        LuaBox<Widget>::push(L, widget);
        lua_setglobal(L, name);
    }
};

TEST_F(LuaHelperTest, OneBoxPerLiveObject)
{
    Widget* widget = ONEW Widget();
    LuaBox<Widget>::push(L, widget);
    LuaBox<Widget>::push(L, widget);
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    EXPECT_EQ(LuaBox<Widget>::check(L, -1), widget);
    EXPECT_EQ(*static_cast<void**>(lua_touserdata(L, -1)), widget);  // the box's first word
    lua_pop(L, 2);

    LuaBox<Widget>::push(L, nullptr);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);

    // Opening the kind again keeps the registry: the live box is still found.
    pushGlobal(widget, "w");
    LuaBox<Widget>::open(L, kWidgetMethods);
    lua_getglobal(L, "w");
    LuaBox<Widget>::push(L, widget);
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_pop(L, 2);
}

TEST_F(LuaHelperTest, CollectionDeletesOnce)
{
    pushGlobal(ONEW Widget(), "w");
    EXPECT_EQ(run("assert(w:value() == 7) w:__gc() w:__gc()"), "");
    EXPECT_EQ(Widget::deleted, 1);
    // Methods now see no object; the later collection frees nothing.
    std::string error;
    Streams streams = captured([&] { error = run("w:value()"); });
    EXPECT_THAT(error, testing::EndsWith(": lua stack"));  // with the calling line, as luaL_error does
    EXPECT_THAT(streams.err, HasSubstr("ASSERTION FAILED:\n  widget != __null\n"));
    EXPECT_EQ(run("w = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(Widget::deleted, 1);

    pushGlobal(ONEW Widget(), "w");
    EXPECT_EQ(run("w = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(Widget::deleted, 2);
}

TEST_F(LuaHelperTest, GcOfSomethingElseFreesNothing)
{
    pushGlobal(ONEW Widget(), "w");
    EXPECT_EQ(run("local gc = getmetatable(w).__gc gc(io.stdout) gc({}) gc(1) gc()"), "");
    EXPECT_EQ(Widget::deleted, 0);
    lua_pushinteger(L, 5);  // index 1: no box
    EXPECT_EQ(LuaHelper::gc(L, LuaKind<Widget>::boxes), nullptr);
    lua_settop(L, 0);
    EXPECT_EQ(run("w:__gc()"), "");
    EXPECT_EQ(Widget::deleted, 1);
}

TEST_F(LuaHelperTest, ClearUdDetachesTheBox)
{
    Widget* widget = ONEW Widget();
    pushGlobal(widget, "w");
    LuaHelper::clearUd(L, widget, LuaKind<Widget>::boxes);
    std::string error;
    captured([&] { error = run("w:value()"); });
    EXPECT_THAT(error, testing::EndsWith(": lua stack"));  // with the calling line, as luaL_error does
    // A new push makes a new box; the old one stays empty and frees nothing.
    pushGlobal(widget, "again");
    EXPECT_EQ(run("assert(again ~= w) assert(again:value() == 7)"), "");
    EXPECT_EQ(run("w = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(Widget::deleted, 0);

    // Harmless without a box, for null, and for a kind that never opened.
    Widget unboxed;
    LuaHelper::clearUd(L, &unboxed, LuaKind<Widget>::boxes);
    LuaHelper::clearUd(L, nullptr, LuaKind<Widget>::boxes);
    LuaHelper::clearUd(L, &unboxed, "__never_opened_ubox");
    EXPECT_EQ(lua_gettop(L), 0);

    EXPECT_EQ(run("again = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(Widget::deleted, 1);
}

TEST_F(LuaHelperTest, ClearUdInsideItsOwnGc)
{
    luaL_getmetatable(L, LuaKind<Widget>::metatable);
    lua_pushcfunction(L, Widget_detachingGc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
    pushGlobal(ONEW Widget(), "w");
    EXPECT_EQ(run("w = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(Widget::deleted, 1);
}

// A box and its object's owner become garbage in one cycle. The collector drops both from their weak
// box registries before any finalizer runs; finalizers then run newest first: the owner deletes the
// widget, a probe calls a method through its resurrected reference to the widget's box, and only then
// the widget's own box is finalized. Both must find an empty box.
TEST_F(LuaHelperTest, OwnerFinalizedBeforeItsObjectsBox)
{
    Widget* widget = ONEW Widget();
    widget->owned = true;
    pushGlobal(widget, "w");
    ASSERT_EQ(run("probe = setmetatable({w = w}, {__gc = function(p) probed = pcall(p.w.value, p.w) end})"), "");
    Owner* owner = ONEW Owner();
    owner->widget = widget;
    LuaBox<Owner>::push(L, owner);
    lua_setglobal(L, "o");
    captured([&] { EXPECT_EQ(run("w, probe, o = nil collectgarbage()"), ""); });
    EXPECT_EQ(run("assert(probed == false, 'the probe reached a deleted widget')"), "");
    EXPECT_EQ(Widget::deleted, 1);
}

// The object is pushed again while its old box awaits finalization (here from an older finalizer): the
// new box takes the object over, and the old box's finalizer finds it empty.
TEST_F(LuaHelperTest, PushWhileTheOldBoxAwaitsFinalization)
{
    Widget* widget = ONEW Widget();
    pushGlobal(widget, "w");
    lua_pushlightuserdata(L, widget);
    lua_setglobal(L, "ptr");
    lua_register(L, "rebox", Widget_rebox);
    ASSERT_EQ(run("boxer = setmetatable({}, {__gc = function() again = rebox(ptr) end}) "
                  "w, boxer = nil collectgarbage()"),
              "");
    EXPECT_EQ(Widget::deleted, 0);
    EXPECT_EQ(run("assert(again:value() == 7)"), "");
    EXPECT_EQ(run("again = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(Widget::deleted, 1);
}

// A kind without "__gc": its boxes are freed without a finalizer, and deleting the object later
// finds nothing to clear.
TEST_F(LuaHelperTest, KindWithoutFinalizer)
{
    static const luaL_Reg methods[] = {{"alive", Plain_alive}, {nullptr, nullptr}};
    LuaBox<Plain>::open(L, methods);
    Plain* plain = ONEW Plain();
    LuaBox<Plain>::push(L, plain);
    lua_setglobal(L, "p");
    EXPECT_EQ(run("assert(p:alive()) p = nil collectgarbage() collectgarbage()"), "");
    LuaBox<Plain>::push(L, plain);
    lua_setglobal(L, "p");
    delete plain;
    EXPECT_EQ(run("assert(not p:alive()) p = nil collectgarbage() collectgarbage()"), "");
}

TEST_F(LuaHelperTest, CheckRefusesOtherValues)
{
    Widget widget;
    lua_pushlightuserdata(L, &widget);
    lua_newuserdata(L, sizeof(void*));  // a userdata without the kind's metatable
    lua_pushinteger(L, 1);
    lua_newtable(L);
    luaL_setmetatable(L, LuaKind<Widget>::metatable);  // a table carrying it
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(LuaBox<Widget>::check(L, i), nullptr) << "index " << i;
    EXPECT_EQ(lua_gettop(L), 4);
}

// LUA_CHECK prints its condition after macro expansion; LUA_CHECK_TEXT prints the text it is given.
int needsTable(lua_State* L)
{
    LUA_CHECK(L, lua_istable(L, 1));
    return 0;
}

TEST_F(LuaHelperTest, CheckFailureText)
{
    const struct {
        lua_CFunction binding;
        const char* condition;
    } cases[] = {
        {Widget_value, "widget != __null"},
        {needsTable, "(lua_type(L, (1)) == 5)"},
    };
    for (const auto& c : cases) {
        lua_pushcfunction(L, c.binding);
        lua_pushinteger(L, 1);
        Streams streams = captured([&] { EXPECT_NE(lua_pcall(L, 1, 1, 0), LUA_OK); });
        EXPECT_STREQ(lua_tostring(L, -1), "lua stack");
        EXPECT_THAT(streams.err, testing::MatchesRegex("\nCommon/LuaHelper_test.cpp:[0-9]+ ASSERTION FAILED:\n  .*\n"));
        EXPECT_THAT(streams.err, testing::EndsWith(std::string(" ASSERTION FAILED:\n  ") + c.condition + "\n"));
        EXPECT_EQ(streams.out, "");
        lua_pop(L, 1);
    }
}

TEST_F(LuaHelperTest, ProtectedCalls)
{
    ASSERT_EQ(run("function two(a, b) return a + b, a * b, 'extra' end "
                  "function broken() error('went wrong') end"), "");

    // Success: exactly nresults results replace function and arguments.
    lua_pushinteger(L, 99);  // something below that must stay
    lua_getglobal(L, "two");
    lua_pushinteger(L, 3);
    lua_pushinteger(L, 4);
    ASSERT_TRUE(LuaHelper::luaCall(L, 2, 2));
    ASSERT_EQ(lua_gettop(L), 3);
    EXPECT_EQ(lua_tointeger(L, 2), 7);
    EXPECT_EQ(lua_tointeger(L, 3), 12);
    lua_settop(L, 1);

    // Failure: reported with a traceback, function and arguments gone, nothing pushed.
    for (auto call : {LuaHelper::luaCall, LuaHelper::luaRawCall}) {
        lua_getglobal(L, "broken");
        lua_pushinteger(L, 1);
        bool ok = true;
        Streams streams = captured([&] { ok = call(L, 1, 3); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(lua_gettop(L), 1);
        EXPECT_THAT(streams.out, HasSubstr("[LUA ERROR] "));
        EXPECT_THAT(streams.out, HasSubstr("went wrong"));
        EXPECT_THAT(streams.out, HasSubstr("stack traceback:"));
    }
    // A non-text error object is described.
    ASSERT_EQ(run("function tableError() error({}) end"), "");
    lua_getglobal(L, "tableError");
    bool ok = true;
    Streams streams = captured([&] { ok = LuaHelper::luaCall(L, 0, 0); });
    EXPECT_FALSE(ok);
    EXPECT_THAT(streams.out, HasSubstr("(error object is a table value)"));
    EXPECT_EQ(lua_tointeger(L, 1), 99);

    // One handler for several calls: the same results and reports as luaCall, the handler stays; with
    // handler 0 it is luaCall.
    const int handler = LuaHelper::pushHandler(L);
    for (int round = 0; round < 2; ++round) {
        lua_getglobal(L, "two");
        lua_pushinteger(L, 3);
        lua_pushinteger(L, 4);
        ASSERT_TRUE(LuaHelper::callWithHandler(L, 2, 1, round == 0 ? handler : 0));
        EXPECT_EQ(lua_tointeger(L, -1), 7);
        lua_pop(L, 1);
        lua_getglobal(L, "broken");
        streams = captured([&] { ok = LuaHelper::callWithHandler(L, 0, 2, round == 0 ? handler : 0); });
        EXPECT_FALSE(ok);
        EXPECT_THAT(streams.out, HasSubstr("went wrong"));
        EXPECT_THAT(streams.out, HasSubstr("stack traceback:"));
        EXPECT_EQ(lua_gettop(L), handler);
    }
    EXPECT_EQ(lua_tocfunction(L, handler), LuaHelper::traceback);
}

TEST_F(LuaHelperTest, PushFunctionReportsOtherReferences)
{
    lua_pushinteger(L, 5);
    const int notFunction = luaL_ref(L, LUA_REGISTRYINDEX);
    ASSERT_EQ(run("function f() end"), "");
    lua_getglobal(L, "f");
    const int function = luaL_ref(L, LUA_REGISTRYINDEX);

    EXPECT_TRUE(LuaHelper::pushFunction(L, function));
    EXPECT_TRUE(lua_isfunction(L, -1));
    lua_pop(L, 1);

    bool pushed = true;
    Streams streams = captured([&] { pushed = LuaHelper::pushFunction(L, notFunction); });
    EXPECT_FALSE(pushed);
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_THAT(streams.out, HasSubstr("[LUA ERROR] function refid '" + std::to_string(notFunction) +
                                       "' does not reference a Lua function"));
}

}  // namespace
