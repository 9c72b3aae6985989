/*
 * Picks the database implementation for a configured type. Only DATABASE_TYPE_MYSQL yields one;
 * any other type logs a two-line banner (to stderr when no log exists) and aborts.
 */
#include "Common/Database/CreateInterface.h"

#include <stdio.h>
#include <stdlib.h>

#include "Common/Database/MySQLDatabase.h"
#include "Common/NGLog.h"

Database* Database::CreateDatabaseInterface(uint32_t type)
{
    if (type == DATABASE_TYPE_MYSQL)
        return ONEW MySQLDatabase();
    const char* first = "You have attempted to connect to a database that is unsupported or nonexistant.";
    const char* second = "Check your config and try again.";
    if (CLog* log = CLog::getSingletonPtr())
        log->LargeErrorMessage(1, first, second, nullptr);
    else
        fprintf(stderr, "%s\n%s\n", first, second);
    abort();
}
