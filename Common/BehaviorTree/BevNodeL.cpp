#include "Common/BehaviorTree/BevNodeL.h"

#include "Common/BehaviorTree/BevNode.h"
#include "Common/BehaviorTree/Leaf/BevGeneric.h"

namespace {

// The live node at `index` that is to get a parent: raises when it has one or is in a tree, or when
// one more level above it would pass the depth limit.
void checkChild(lua_State* L, BevNode* child)
{
    child->checkAttachable(L);
    LUA_CHECK(L, child->getHeight() + 1 < BevNode::kMaxDepth);
}

// Pushes the box of the node `make` returns, made after its box. The box goes on the top of the stack
// before the node is made, so the stack is first cut or padded with nil to the `arguments` positions
// the node reads (a child among them, which must stay reachable): a missing argument then reads nil,
// not the box.
template <class Make>
int pushNode(lua_State* L, int arguments, Make make)
{
    lua_settop(L, arguments);
    LuaBox<BevNode>::pushNew(L, make);
    return 1;
}

int newSequence(lua_State* L)
{
    return pushNode(L, 0, [&] { return ONEW BevSequence(); });
}

int newLoopSequence(lua_State* L)
{
    const uint32_t maxLoops = lua_gettop(L) >= 1 ? static_cast<uint32_t>(lua_tointeger(L, 1)) : 0;
    return pushNode(L, 0, [&] { return ONEW BevLoopSequence(maxLoops); });
}

int newSelector(lua_State* L)
{
    return pushNode(L, 0, [&] { return ONEW BevSelector(); });
}

int newRandomSelector(lua_State* L)
{
    return pushNode(L, 0, [&] { return ONEW BevRandomSelector(); });
}

int newParallel(lua_State* L)
{
    const bool stopOnAnyDone = lua_toboolean(L, 1) != 0;
    return pushNode(L, 0, [&] { return ONEW BevParallel(stopOnAnyDone); });
}

// The child of a decorator that requires one: null (nothing to do) when fewer than `minArgs` arguments
// were given or argument 1 is not a live node.
BevNode* requiredChild(lua_State* L, int minArgs)
{
    if (lua_gettop(L) < minArgs)
        return nullptr;
    BevNode* child = BevNode::check(L, 1);
    if (child != nullptr)
        checkChild(L, child);
    return child;
}

int newDecoratorWhile(lua_State* L)
{
    BevNode* child = requiredChild(L, 2);
    return child == nullptr ? 0 : pushNode(L, 2, [&] { return ONEW BevDecoratorWhile(child, L, 2); });
}

int newDecoratorIf(lua_State* L)
{
    BevNode* child = requiredChild(L, 2);
    return child == nullptr ? 0 : pushNode(L, 2, [&] { return ONEW BevDecoratorIf(child, L, 2); });
}

int newDecoratorRunning(lua_State* L)
{
    BevNode* child = requiredChild(L, 1);
    return child == nullptr ? 0 : pushNode(L, 1, [&] { return ONEW BevDecoratorRunning(child); });
}

int newDecoratorNot(lua_State* L)
{
    BevNode* child = requiredChild(L, 1);
    return child == nullptr ? 0 : pushNode(L, 1, [&] { return ONEW BevDecoratorNot(child); });
}

int newDecoratorEvent(lua_State* L)
{
    if (lua_gettop(L) < 2)
        return 0;
    const int32_t eventId = static_cast<int32_t>(luaL_checkinteger(L, 2));
    BevNode* child = BevNode::check(L, 1);
    if (child != nullptr)
        checkChild(L, child);
    return pushNode(L, 3, [&] { return ONEW BevDecoratorEvent(child, eventId, L, 3); });
}

int newCondition(lua_State* L)
{
    return lua_gettop(L) < 1 ? 0 : pushNode(L, 1, [&] { return ONEW BevCondition(L, 1); });
}

int newAction(lua_State* L)
{
    return pushNode(L, 1, [&] { return ONEW BevAction(L, 1); });
}

int newGeneric(lua_State* L)
{
    if (lua_gettop(L) < 1)
        return 0;
    BevGeneric::checkVisitFunction(L, 1);
    return pushNode(L, 3, [&] { return ONEW BevGeneric(L, 1, 2, 3); });
}

int setName(lua_State* L)
{
    BevNode* node = BevNode::check(L, 1);
    const int type = lua_type(L, 2);
    if (node == nullptr || (type != LUA_TSTRING && type != LUA_TNUMBER))
        return 0;
    size_t length = 0;
    const char* name = lua_tolstring(L, 2, &length);
    node->setName(name, length);
    return 0;
}

int getName(lua_State* L)
{
    BevNode* node = BevNode::check(L, 1);
    if (node == nullptr) {
        lua_pushliteral(L, "");
        return 1;
    }
    const String& name = node->getName();
    lua_pushlstring(L, name.data(), name.size());
    return 1;
}

int addChild(lua_State* L)
{
    BevNode* node = BevNode::check(L, 1);
    BevNode* child = BevNode::check(L, 2);
    if (node == nullptr || child == nullptr || !node->isCompositeNode()) {
        lua_pushboolean(L, 0);
        return 1;
    }
    node->checkCanAdopt(L, child);
    child->checkAttachable(L);
    static_cast<BevCompositeNode*>(node)->addChild(child);
    lua_pushboolean(L, 1);
    return 1;
}

}  // namespace

const luaL_Reg kBevNodeConstructors[] = {
    {"newSequence", newSequence},
    {"newLoopSequence", newLoopSequence},
    {"newSelector", newSelector},
    {"newRandomSelector", newRandomSelector},
    {"newParallel", newParallel},
    {"newDecoratorWhile", newDecoratorWhile},
    {"newDecoratorRunning", newDecoratorRunning},
    {"newDecoratorNot", newDecoratorNot},
    {"newDecoratorIf", newDecoratorIf},
    {"newDecoratorEvent", newDecoratorEvent},
    {"newCondition", newCondition},
    {"newAction", newAction},
    {"newGeneric", newGeneric},
    {nullptr, nullptr},
};

void make_bevnodemt(lua_State* L)
{
    static const luaL_Reg methods[] = {
        {"setName", setName},
        {"getName", getName},
        {"addChild", addChild},
        {"__gc", BevNode::destroy},
        {nullptr, nullptr},
    };
    LuaBox<BevNode>::open(L, methods);
}
