/*
 * Runs statements on a MySQL server through the client library and wraps their rows as results.
 * Connect stores the settings and opens a connection. send and LuaEscape reopen one whenever
 * m_conn has been closed. Every statement goes through send, which refuses embedded NUL bytes and
 * resends once after the server has gone away. query then stores the whole result in a
 * MySQLQueryResult, while the execute methods store and free any rows so the connection is ready
 * for the next statement. A result owns its MYSQL_RES and a Field array that NextRow repoints at
 * each fetched row.
 */
#include "Common/Database/MySQLDatabase.h"

#include <errmsg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "Common/NGLog.h"

namespace {

// Writes to the log when its singleton exists, else to stderr with a newline, so errors raised
// without a log still show.
void logError(const char* format, const char* detail)
{
    if (CLog* log = CLog::getSingletonPtr())
        log->Error("Database", format, detail);
    else {
        fprintf(stderr, format, detail);
        fputc('\n', stderr);
    }
}

// An empty setting becomes null, which mysql_real_connect takes as its default for that argument.
const char* orNull(const String& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

/* ---------------------------------------------------------------------------------------------
 * Results
 * ------------------------------------------------------------------------------------------- */

MySQLQueryResult::MySQLQueryResult(MYSQL_RES* result, uint32_t fieldCount, uint32_t rowCount)
    : QueryResult(fieldCount, rowCount), m_result(result), m_fields(nullptr)
{
    // With no columns m_fields stays null and NextRow never fetches, so such a result has no
    // current row from the start.
    if (fieldCount > 0) {
        m_fields = static_cast<Field*>(OALLOC(sizeof(Field) * fieldCount));
        MYSQL_FIELD* columns = mysql_fetch_fields(result);
        for (uint32_t i = 0; i < fieldCount; ++i) {
            m_fields[i] = Field{nullptr, 0};
            // The first of two columns with one name keeps it.
            mFieldNameMap.emplace(String(columns[i].name, columns[i].name_length), i);
        }
    }
    // Positions on the first row, so a fresh result reads row one without a NextRow call.
    NextRow();
}

MySQLQueryResult::~MySQLQueryResult()
{
    // The fields only point into m_result's row memory, so the array and the result are freed
    // together.
    OFREE(m_fields);
    mysql_free_result(m_result);
}

bool MySQLQueryResult::NextRow()
{
    // mysql_fetch_row gives null past the last row; mCurrentRow then goes null and every getter
    // finds no field.
    MYSQL_ROW row = m_fields != nullptr ? mysql_fetch_row(m_result) : nullptr;
    if (row == nullptr) {
        mCurrentRow = nullptr;
        return false;
    }
    unsigned long* lengths = mysql_fetch_lengths(m_result);
    for (uint32_t i = 0; i < mFieldCount; ++i) {
        m_fields[i].mValue = row[i];
        // SQL NULL gets length 0, so GetBinary yields no bytes; otherwise the length comes from
        // the library, so a value holding NUL bytes keeps its full size.
        m_fields[i].mLength = row[i] != nullptr ? static_cast<int32_t>(lengths[i]) : 0;
    }
    mCurrentRow = m_fields;
    return true;
}

/* ---------------------------------------------------------------------------------------------
 * Connection
 * ------------------------------------------------------------------------------------------- */

MySQLDatabase::MySQLDatabase()
{
    // mysql_init sets the client library up on first use, which is not safe from two threads at once.
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mysql_library_init(0, nullptr, nullptr); });
}

MySQLDatabase::~MySQLDatabase()
{
    close();
    // The password leaves no copy behind in freed memory.
    std::fill(m_settings.password.begin(), m_settings.password.end(), '\0');
}

bool MySQLDatabase::Connect(const DatabaseSettings& settings)
{
    // The old password is wiped before the assignment overwrites it; the old connection then
    // closes and a new one opens from the new settings, leaving m_conn null if that fails.
    std::fill(m_settings.password.begin(), m_settings.password.end(), '\0');
    m_settings = settings;
    close();
    return open();
}

bool MySQLDatabase::open()
{
    m_conn = mysql_init(nullptr);
    if (m_conn == nullptr) {
        logError("%s", "cannot make a MySQL connection handle");
        return false;
    }
    // A connect attempt gives up after 10 seconds.
    unsigned int timeout = 10;
    mysql_options(m_conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m_conn, MYSQL_SET_CHARSET_NAME, m_settings.characterSet.c_str());
    // With a socket path the host is forced to localhost and the port to 0, so the client library
    // connects through the socket.
    const bool viaSocket = !m_settings.unixSocket.empty();
    // No CLIENT_MULTI_STATEMENTS: a statement text never carries a second statement.
    if (mysql_real_connect(m_conn, viaSocket ? "localhost" : orNull(m_settings.host), orNull(m_settings.user),
                           m_settings.password.c_str(), orNull(m_settings.database),
                           viaSocket ? 0 : m_settings.port, viaSocket ? m_settings.unixSocket.c_str() : nullptr,
                           0) == nullptr) {
        logError("cannot connect: %s", mysql_error(m_conn));
        // Leaves m_conn null, so the next send or LuaEscape tries to open again.
        close();
        return false;
    }
    return true;
}

void MySQLDatabase::close()
{
    if (m_conn != nullptr) {
        mysql_close(m_conn);
        m_conn = nullptr;
    }
}

bool MySQLDatabase::send(const StdString* sql)
{
    // mysql_real_query takes an explicit length, so a NUL would not end the text; such a statement
    // is refused before it reaches the server.
    if (memchr(sql->data(), '\0', sql->size()) != nullptr) {
        logError("%s", "refused a statement holding a NUL byte");
        return false;
    }
    // Example: m_conn is null, open succeeds, the query fails with CR_SERVER_GONE_ERROR; the
    // connection closes, the second pass reopens and resends, and a second failure of any kind
    // ends the loop with false.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_conn == nullptr && !open())
            return false;
        if (mysql_real_query(m_conn, sql->data(), sql->size()) == 0)
            return true;
        unsigned int error = mysql_errno(m_conn);
        logError("statement failed: %s", mysql_error(m_conn));
        if (error != CR_SERVER_GONE_ERROR && error != CR_SERVER_LOST)
            return false;
        close();
        // Lost while running: it may have run, so it is not sent again; the next statement reconnects.
        if (error == CR_SERVER_LOST)
            return false;
    }
    return false;
}

QueryResult* MySQLDatabase::query(const StdString* sql, bool binary)
{
    if (!send(sql))
        return nullptr;
    // Reads all rows into client memory, so the result stays valid while later statements run.
    MYSQL_RES* result = mysql_store_result(m_conn);
    if (result == nullptr) {
        // A null result with no fields comes from a statement that returns no rows; that is not
        // logged but still answers null.
        if (mysql_field_count(m_conn) != 0)
            logError("cannot read the result: %s", mysql_error(m_conn));
        return nullptr;
    }
    uint64_t rows = mysql_num_rows(result);
    // A row count above UINT32_MAX is clamped to it.
    QueryResult* rowsRead = ONEW MySQLQueryResult(result, mysql_num_fields(result),
                                                 static_cast<uint32_t>(std::min<uint64_t>(rows, UINT32_MAX)));
    rowsRead->mIsQueryLength = binary;
    return rowsRead;
}

QueryResult* MySQLDatabase::LuaQuery(const StdString* sql) { return query(sql, false); }

QueryResult* MySQLDatabase::LuaQueryBinary(const StdString* sql) { return query(sql, true); }

bool MySQLDatabase::LuaExecute(const StdString* sql)
{
    if (!send(sql))
        return false;
    // Rows a statement returned anyway must be read before the next one can be sent.
    mysql_free_result(mysql_store_result(m_conn));
    return true;
}

int64_t MySQLDatabase::LuaExecuteAndGetAffectedRows(const StdString* sql)
{
    // A failed send answers -1, the script's failure value for this call.
    if (!send(sql))
        return -1;
    int64_t affected = static_cast<int64_t>(mysql_affected_rows(m_conn));
    mysql_free_result(mysql_store_result(m_conn));
    return affected;
}

bool MySQLDatabase::LuaExecuteAndGetInsertId(const StdString* sql, unsigned long& id)
{
    if (!send(sql))
        return false;
    id = static_cast<unsigned long>(mysql_insert_id(m_conn));
    mysql_free_result(mysql_store_result(m_conn));
    return true;
}

LuaString MySQLDatabase::LuaEscape(const char* text, size_t length, StdString* ebuf)
{
    // Escaping follows the connection's character set, so it needs an open connection.
    if (m_conn == nullptr && !open())
        return LuaString{nullptr, 0};
    // length*2+1 is the worst case the escape call can write: every byte escaped, plus the
    // terminating NUL.
    ebuf->resize(length * 2 + 1);
    unsigned long written = mysql_real_escape_string(m_conn, &(*ebuf)[0], text, length);
    // On failure the buffer is emptied and a null string is returned, which the script sees as no
    // result.
    if (written == static_cast<unsigned long>(-1)) {
        ebuf->clear();
        return LuaString{nullptr, 0};
    }
    // Shrinks to the written length, so the buffer holds exactly the escaped text.
    ebuf->resize(written);
    return ebuf->C_str();
}
