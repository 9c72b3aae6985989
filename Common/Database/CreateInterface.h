#pragma once
// The database implementations by configured type; Database::CreateDatabaseInterface makes them.

#include "Common/Database/Database.h"

enum DatabaseType : uint32_t {
    DATABASE_TYPE_MYSQL = 1,
};
