#pragma once
// The MySQL/MariaDB connection over MariaDB Connector/C, and its results.
//
// Connect applies the character set through the client API (never a SET NAMES statement) and leaves
// multi-statements off, so one call runs one statement. A statement that fails because the server
// has gone away is sent again once on a new connection; one that fails because the connection broke
// while it ran is not (it may have run), but the connection is opened again for the next one.
// Results are read whole (mysql_store_result), so they outlive later statements and the connection.

#include <mysql.h>

#include "Common/Database/Database.h"
#include "Common/Database/QueryResult.h"

// The rows of a stored result; its fields point into the result's own memory.
class MySQLQueryResult : public QueryResult {
public:
    // Takes over `result`, reads the column names and moves to the first row.
    MySQLQueryResult(MYSQL_RES* result, uint32_t fieldCount, uint32_t rowCount);
    ~MySQLQueryResult() override;
    bool NextRow() override;

private:
    MYSQL_RES* m_result;
    Field* m_fields;
};

class MySQLDatabase : public Database {
public:
    MySQLDatabase();
    ~MySQLDatabase() override;

    bool Connect(const DatabaseSettings& settings) override;
    QueryResult* LuaQuery(const StdString* sql) override;
    QueryResult* LuaQueryBinary(const StdString* sql) override;
    bool LuaExecute(const StdString* sql) override;
    int64_t LuaExecuteAndGetAffectedRows(const StdString* sql) override;
    bool LuaExecuteAndGetInsertId(const StdString* sql, unsigned long& id) override;
    LuaString LuaEscape(const char* text, size_t length, StdString* ebuf) override;

private:
    // Opens m_conn from m_settings; false after logging why.
    bool open();
    void close();
    // Sends one statement; false after logging why. Reconnects as the class comment says.
    bool send(const StdString* sql);
    QueryResult* query(const StdString* sql, bool binary);

    DatabaseSettings m_settings;
    MYSQL* m_conn = nullptr;
};
