// The connection's native side without a server: its box is emptied when it is deleted, an unknown
// database type ends the process, and a connection that cannot reach a server answers every call
// with its failure result. The statements against a real server are the script tests db_*.lua.
#include "Common/Database/Database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "Common/Database/CreateInterface.h"
#include "Common/Database/LQueryResult.h"
#include "tests/Common/ScriptTestSupport.h"

namespace {

class DatabaseTest : public ScriptTest {};

TEST_F(DatabaseTest, DeletingTheConnectionEmptiesItsBox)
{
    open("db", luaopen_db);
    open("stdstring", luaopen_stdstring);
    Database* db = Database::CreateDatabaseInterface(DATABASE_TYPE_MYSQL);
    Database::push(L, db);
    lua_setglobal(L, "conn");
    ASSERT_EQ(run("assert(getmetatable(conn).query == db.query)"), "");
    delete db;
    Streams streams = captured([&] {
        EXPECT_NE(run("local s = stdstring.new(); s:assign('SELECT 1'); conn:execute(s)").find("lua stack"),
                  std::string::npos);
    });
    EXPECT_NE(streams.err.find("ud != __null"), std::string::npos);
    // A connection never pushed has no box to empty.
    delete Database::CreateDatabaseInterface(DATABASE_TYPE_MYSQL);
}

TEST_F(DatabaseTest, UnreachableServerGivesFailureResults)
{
    open("db", luaopen_db);
    open("stdstring", luaopen_stdstring);
    Database* db = Database::CreateDatabaseInterface(DATABASE_TYPE_MYSQL);
    DatabaseSettings settings;
    settings.unixSocket = "/nonexistent/mariadbd.sock";
    settings.user = "nobody";
    settings.password = "never-printed-4d1c";
    Streams streams = captured([&] { EXPECT_FALSE(db->Connect(settings)); });
    EXPECT_EQ(streams.out.find("never-printed-4d1c"), std::string::npos);
    Database::push(L, db);
    lua_setglobal(L, "conn");
    captured([&] {
        EXPECT_EQ(run("local s = stdstring.new()\n"
                      "s:assign('SELECT 1'); assert(conn:query(s) == nil); assert(s:size() == 0)\n"
                      "s:assign('SELECT 1'); assert(conn:queryBinary(s) == nil)\n"
                      "s:assign('DO 1'); assert(conn:execute(s) == false); assert(s:size() == 0)\n"
                      "s:assign('DO 1'); assert(conn:executeAndGetAffected(s) == -1)\n"
                      "s:assign('DO 1'); assert(select('#', conn:insertAndGetId(s)) == 0)\n"
                      "assert(select('#', conn:escape('x', s)) == 0)\n"),
                  "");
    });
    delete db;
}

// A result without rows, made here instead of by a server.
class EmptyResult : public QueryResult {
public:
    EmptyResult() : QueryResult(0, 0) {}
    bool NextRow() override { return false; }
};

// A result's box and a table whose finalizer releases the result become garbage together; the
// table's finalizer runs first (finalizers run newest first) and reaches the box, which has already
// left the box registry. The release must still empty the box so that its own "__gc" frees nothing.
TEST_F(DatabaseTest, ReleaseFromAFinalizerEmptiesTheBox)
{
    open("query_result", luaopen_query_result);
    QueryResult::push(L, ONEW EmptyResult());
    lua_setglobal(L, "r");
    // The finalizer keeps the box alive after releasing its result, so that the box can be looked at.
    EXPECT_EQ(run("holder = setmetatable({r = r}, {__gc = function(h) h.r:release() kept = h.r end}) "
                  "r, holder = nil collectgarbage() collectgarbage() assert(kept ~= nil)"),
              "");
    lua_getglobal(L, "kept");
    EXPECT_EQ(QueryResult::check(L, -1), nullptr) << "the released box holds no result";
    lua_pop(L, 1);
    Streams streams = captured([&] { EXPECT_NE(run("kept:rowCount()").find("lua stack"), std::string::npos); });
    EXPECT_NE(streams.err.find("ud != __null"), std::string::npos);
}

// A connection pushed into two states: the later one closes first. Deleting the connection must not
// touch the closed state, and must still empty the box in the state that stays open.
TEST_F(DatabaseTest, DeletingTheConnectionAfterAStateClosedEmptiesTheOpenOnes)
{
    open("db", luaopen_db);
    Database* db = Database::CreateDatabaseInterface(DATABASE_TYPE_MYSQL);
    Database::push(L, db);
    lua_setglobal(L, "conn");
    for (int closing = 0; closing < 2; ++closing) {
        lua_State* other = luaL_newstate();
        luaL_requiref(other, "db", luaopen_db, 1);
        lua_pop(other, 1);
        Database::push(other, db);
        lua_setglobal(other, "conn");
        if (closing == 0)
            lua_close(other);
        else
            LuaHelper::closeState(other);
    }
    delete db;
    lua_getglobal(L, "conn");
    EXPECT_EQ(Database::check(L, -1), nullptr) << "the box in the open state is emptied";
    lua_pop(L, 1);
}

TEST(DatabaseDeathTest, UnsupportedTypeEndsTheProcess)
{
    // The banner goes to standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            Database::CreateDatabaseInterface(2);
        },
        "MAJOR ERROR/WARNING(.|\n)*You have attempted to connect to a database that is unsupported or "
        "nonexistant\\.(.|\n)*Check your config and try again\\.");
}

}  // namespace
