#include "Common/BehaviorTree/BevTask.h"

lua_State* BevTask::m_luaState = nullptr;
