#include "Common/Database/Database.h"

Database::~Database()
{
    if (m_luaState != nullptr)
        detach(m_luaState, this);
}

void Database::push(lua_State* L, Database* db)
{
    if (db != nullptr)
        db->m_luaState = L;
    LuaBox<Database>::push(L, db);
}
