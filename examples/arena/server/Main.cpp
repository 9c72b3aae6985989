// arena: a reference game server on the library.
//
//     arena [config]     (default: arena-data/arena.conf beside the program)
//
// Threads: the main thread sets up, then runs the world (World.h) until SIGTERM or SIGINT; one pool
// thread is the socket worker (Common/Network/SocketMgrLinux.h), which runs every connection's
// callbacks (ArenaSocket.h) and passes frames to the world through the Inbox. At the stop the world
// saves every player, then the listener, the worker, the connections, the database and the log client
// go, in that order. Exit status 0 after a clean stop, 1 when the start failed.

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "Common/Config.h"
#include "Common/Database/CreateInterface.h"
#include "Common/Database/Database.h"
#include "Common/DoubleArrayTrie.h"
#include "Common/NGLog.h"
#include "Common/Network/ListenSocketLinux.h"
#include "Common/Network/SocketMgrLinux.h"
#include "Common/Util.h"
#include "examples/arena/server/ArenaSocket.h"
#include "examples/arena/server/Runtime.h"
#include "examples/arena/server/TokenCheck.h"
#include "examples/arena/server/World.h"

namespace {

std::atomic<bool> g_stopping{false};

void onStopSignal(int) { g_stopping = true; }

void hookSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onStopSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// `path` as given when absolute, else relative to `base`.
String resolve(const String& base, const String& path)
{
    return !path.empty() && path[0] == '/' ? path : base + "/" + path;
}

// One word per line; lines that are empty or start with '#' are skipped. False when the file cannot be
// read.
bool loadWords(DoubleArrayTrie& words, const String& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        sLog.Error("Arena", "cannot read the word list %s", path.c_str());
        return false;
    }
    char line[DoubleArrayTrie::kMaxWordLength + 8];
    while (fgets(line, sizeof(line), file) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] != '\0' && line[0] != '#')
            words.insert_word(line);
    }
    fclose(file);
    return true;
}

bool readPassword(const String& path, String& password)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        sLog.Error("Arena", "cannot read the database password file %s", path.c_str());
        return false;
    }
    char line[256];
    if (fgets(line, sizeof(line), file) != nullptr)
        password.assign(line, strcspn(line, "\r\n"));
    memset(line, 0, sizeof(line));
    fclose(file);
    return true;
}

// The configured database connection, or null after an error line.
Database* openDatabase(const ConfigFile& config, const String& base)
{
    DatabaseSettings settings;
    settings.unixSocket = config.GetStringDefault("Database", "Socket", "");
    settings.host = config.GetStringDefault("Database", "Host", "");
    settings.port = static_cast<uint32_t>(config.GetIntDefault("Database", "Port", 3306));
    settings.user = config.GetStringDefault("Database", "User", "");
    settings.database = config.GetStringDefault("Database", "Name", "");
    String passwordFile = config.GetStringDefault("Database", "PasswordFile", "");
    if (!passwordFile.empty() && !readPassword(resolve(base, passwordFile), settings.password))
        return nullptr;
    Database* database = Database::CreateDatabaseInterface(DATABASE_TYPE_MYSQL);
    bool connected = database->Connect(settings);
    std::fill(settings.password.begin(), settings.password.end(), '\0');
    if (!connected) {
        sLog.Error("Arena", "cannot connect to the database");
        delete database;
        return nullptr;
    }
    return database;
}

WorldSettings worldSettings(const ConfigFile& config, const String& dataDirectory)
{
    WorldSettings settings;
    settings.dataDirectory = dataDirectory;
    settings.tickHz = std::max(1, std::min(1000, config.GetIntDefault("World", "TickHz", settings.tickHz)));
    settings.npcs = std::max(0, config.GetIntDefault("World", "Npcs", settings.npcs));
    settings.worldSize = std::max(10, config.GetIntDefault("World", "Size", settings.worldSize));
    settings.cellSize = std::max(5, config.GetIntDefault("World", "CellSize", settings.cellSize));
    settings.compressAbove = static_cast<uint32_t>(
        std::max(0, config.GetIntDefault("World", "CompressAbove", static_cast<int>(settings.compressAbove))));
    settings.loginTimeoutMs = std::max(100, config.GetIntDefault("World", "LoginTimeoutMs", settings.loginTimeoutMs));
    settings.idleTimeoutMs = std::max(100, config.GetIntDefault("World", "IdleTimeoutMs", settings.idleTimeoutMs));
    settings.saveIntervalSeconds =
        std::max(1, config.GetIntDefault("World", "SaveIntervalSeconds", settings.saveIntervalSeconds));
    return settings;
}

// Connects the log client when a log center is configured; false leaves logs to be dropped.
bool connectLogCenter(const ConfigFile& config, Sender& sender)
{
    String host = config.GetStringDefault("LogCenter", "Host", "");
    int port = config.GetIntDefault("LogCenter", "Port", 0);
    if (host.empty() || port <= 0 || port > 65535)
        return false;
    std::string error;
    if (!sender.Connect(host.c_str(), static_cast<uint16_t>(port), 3000, &error)) {
        sLog.Warning("Arena", "log center: %s; logs are dropped", error.c_str());
        return false;
    }
    return true;
}

int serve(Runtime& runtime, TokenCheck& tokens, const char* configPath)
{
    ConfigFile& config = MainConfig::getSingleton();
    if (!config.SetSource(configPath)) {
        sLog.Error("Arena", "cannot load the configuration %s", configPath);
        return 1;
    }
    sLog.log_level = config.GetIntDefault("LogLevel", "Screen", 2);
    runtime.StartThreads();
    String base = executableDirectory();
    String dataDirectory = resolve(base, config.GetStringDefault("World", "DataDirectory", "arena-data"));

    DoubleArrayTrie words;
    if (!tokens.Load(resolve(base, config.GetStringDefault("Login", "Library", "libqvdec_arena.so")).c_str())
        || !loadWords(words, dataDirectory + "/words.txt")) {
        return 1;
    }
    Database* database = openDatabase(config, base);
    if (database == nullptr)
        return 1;
    Sender logClient;
    bool logging = connectLogCenter(config, logClient);

    Inbox inbox;
    ArenaSocket::context.inbox = &inbox;
    ArenaSocket::context.tokens = &tokens;
    ArenaSocket::context.words = &words;
    ArenaSocket::context.tokenMaxAgeSeconds = config.GetIntDefault("Login", "MaxAgeSeconds", 600);

    int status = 1;
    World world(inbox, database, logging ? &logClient : nullptr);
    if (world.Start(worldSettings(config, dataDirectory))) {
        String host = config.GetStringDefault("Listen", "Host", "127.0.0.1");
        int port = config.GetIntDefault("Listen", "Port", 7100);
        ListenSocket<ArenaSocket>* listener = new (__FILE__, __LINE__, "serve")
            ListenSocket<ArenaSocket>(host.c_str(), static_cast<uint16_t>(port));
        if (listener->Start()) {
            sSocketMgr.SpawnWorkerThreads();
            sLog.Success("Arena", "ready on %s:%u", host.c_str(), listener->GetPort());
            fflush(stdout);
            world.Run(g_stopping);
            sLog.Notice("Arena", "stopping");
            status = 0;
        }
        listener->Close();
        sSocketMgr.ShutdownWorker();
        // Every connection posts its kClosed now, on this thread; the world hears them after saving.
        sSocketMgr.CloseAll();
        delete listener;
        world.Stop();
    }
    while (InboundPacket* packet = inbox.Pop())
        delete packet;
    if (logging) {
        // The last lines (the logouts of the stop) are delivered while acknowledgements keep coming.
        logClient.WaitAcknowledged(3000);
        logClient.Disconnect(2000);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    hookSignals();
    UNIXTIME = time(nullptr);
    TokenCheck tokens;
    Runtime runtime;
    if (!runtime.NetworkReady())
        return 1;
    String defaultPath = executableDirectory() + "/arena-data/arena.conf";
    int status = serve(runtime, tokens, argc > 1 ? argv[1] : defaultPath.c_str());
    sLog.Notice("Arena", "stopped");
    return status;
}
