#include "tools/luahost/HostDatabase.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "Common/Database/CreateInterface.h"
#include "Common/Database/Database.h"
#include "Common/Database/LQueryResult.h"

namespace {

struct Option {
    const char* flag;
    const char* variable;
    const char* value;
};

Option g_options[] = {
    {"--db-socket", "LUAHOST_DB_SOCKET", nullptr},   {"--db-host", "LUAHOST_DB_HOST", nullptr},
    {"--db-port", "LUAHOST_DB_PORT", nullptr},       {"--db-user", "LUAHOST_DB_USER", nullptr},
    {"--db-name", "LUAHOST_DB_NAME", nullptr},       {"--db-charset", "LUAHOST_DB_CHARSET", nullptr},
    {"--db-password-file", "LUAHOST_DB_PASSWORD_FILE", nullptr},
};
enum { kSocket, kHost, kPort, kUser, kName, kCharset, kPasswordFile, kOptionCount };

Database* g_database = nullptr;

const char* setting(int which)
{
    const Option& option = g_options[which];
    return option.value != nullptr ? option.value : getenv(option.variable);
}

// The first line of the password file; false after printing why.
bool readPasswordFile(const char* path, String& password)
{
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "luahost: cannot read the password file %s\n", path);
        return false;
    }
    char line[1024];
    if (fgets(line, sizeof(line), f) != nullptr)
        password.assign(line, strcspn(line, "\r\n"));
    memset(line, 0, sizeof(line));
    fclose(f);
    return true;
}

}  // namespace

bool parseDatabaseOptions(int& argc, char**& argv)
{
    int next = 1;
    while (next < argc && strncmp(argv[next], "--db-", 5) == 0) {
        int which = 0;
        while (which < kOptionCount && strcmp(argv[next], g_options[which].flag) != 0)
            ++which;
        if (which == kOptionCount || next + 1 >= argc) {
            fprintf(stderr, "luahost: unknown option or missing value: %s\n", argv[next]);
            return false;
        }
        g_options[which].value = argv[next + 1];
        next += 2;
    }
    // The program name moves up to stand just before the script.
    argv[next - 1] = argv[0];
    argv += next - 1;
    argc -= next - 1;
    return true;
}

bool openHostDatabase(Database** db)
{
    *db = nullptr;
    DatabaseSettings settings;
    const char* socket = setting(kSocket);
    const char* host = setting(kHost);
    if ((socket == nullptr || *socket == '\0') && (host == nullptr || *host == '\0'))
        return true;
    if (socket != nullptr)
        settings.unixSocket = socket;
    if (host != nullptr)
        settings.host = host;
    if (const char* port = setting(kPort))
        settings.port = static_cast<uint32_t>(strtoul(port, nullptr, 10));
    if (const char* user = setting(kUser))
        settings.user = user;
    if (const char* name = setting(kName))
        settings.database = name;
    if (const char* charset = setting(kCharset))
        settings.characterSet = charset;
    if (const char* file = setting(kPasswordFile)) {
        if (!readPasswordFile(file, settings.password))
            return false;
    } else if (const char* password = getenv("LUAHOST_DB_PASSWORD")) {
        settings.password = password;
    }
    Database* connection = Database::CreateDatabaseInterface(DATABASE_TYPE_MYSQL);
    bool connected = connection->Connect(settings);
    std::fill(settings.password.begin(), settings.password.end(), '\0');
    if (!connected) {
        fprintf(stderr, "luahost: cannot open the database connection\n");
        delete connection;
        return false;
    }
    *db = connection;
    return true;
}

void setHostDatabase(Database* db) { g_database = db; }

int luahost_db(lua_State* L)
{
    // The box needs its kind's metatable, which the module "db" registers.
    luaL_requiref(L, "db", luaopen_db, 0);
    lua_pop(L, 1);
    Database::push(L, g_database);
    return 1;
}
