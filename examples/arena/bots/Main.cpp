// arenabots: drives the arena server with N bots for S seconds and prints a JSON report on its last
// line.
//
//     arenabots --key KEY.pem [--port P] [--host H] [--bots N] [--seconds S] [--threads T]
//               [--junk J] [--abrupt K] [--encrypt-every E] [--first-user U]
//               [--foreign-key KEY.pem] [--scores FILE] [--hold] [--profile]
//
// Each bot logs in with a fresh token signed by KEY, enters the world, then moves, chats, attacks
// NPCs and asks for the leaderboard a few times a second. K bots reset their connection half way
// (after learning their score); J junk connections send random bytes or half frames from a third of
// the run on. At the end every bot asks for its final score, one bot for the final top 10, an admin
// connection for the tick statistics (reset once every bot is in), and a token signed by the foreign key must be refused.
// --scores writes "bot USER SCORE ABRUPT" and "top RANK USER SCORE" lines. --hold keeps the bots
// connected after the report until the server closes them (at most a minute). --profile switches the
// server's script profiler on (admin request) once every bot is in and off at the end of the run.
// Exit status: 0 when every bot logged in and nothing went wrong, 1 otherwise, 2 for a wrong command
// line.

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "Common/NGLog.h"
#include "examples/arena/Protocol.h"
#include "examples/arena/bots/Bots.h"

namespace {

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--hold" || flag == "--profile") {
            (flag == "--hold" ? options.hold : options.profile) = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (flag == "--host") options.host = value;
        else if (flag == "--port") options.port = static_cast<uint16_t>(atoi(value));
        else if (flag == "--bots") options.bots = atoi(value);
        else if (flag == "--seconds") options.seconds = atoi(value);
        else if (flag == "--threads") options.threads = atoi(value);
        else if (flag == "--junk") options.junk = atoi(value);
        else if (flag == "--abrupt") options.abrupt = atoi(value);
        else if (flag == "--encrypt-every") options.encryptEvery = atoi(value);
        else if (flag == "--first-user") options.firstUser = strtoull(value, nullptr, 10);
        else if (flag == "--key") options.keyFile = value;
        else if (flag == "--foreign-key") options.foreignKeyFile = value;
        else if (flag == "--scores") options.scoresFile = value;
        else return false;
    }
    return !options.keyFile.empty() && options.bots >= 0 && options.seconds > 0 && options.threads > 0
           && options.abrupt <= options.bots;
}

void randomKey(unsigned char key[16], unsigned& seed)
{
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(rand_r(&seed));
}

// Opens a connection and queues its login.
bool startLogin(Client& client, const Options& options, const TokenIssuer& issuer, const TokenIssuer::Claims& claims)
{
    std::string token = issuer.Issue(claims);
    if (token.empty() || !client.Open(options.host.c_str(), options.port))
        return false;
    client.Send(arena::kLogin, BodyWriter().text(token).bytes());
    if (claims.field1 == arena::kTokenEncrypted)
        client.Encrypt(claims.key);
    return true;
}

// Waits for a frame with `expected` on one connection, skipping others. False on timeout or close.
bool await(Client& client, uint16_t expected, ByteVector& body, int timeoutMs)
{
    uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        uint16_t opcode = 0;
        bool bad = false;
        while (client.NextFrame(&opcode, body, &bad) || bad) {
            if (!bad && opcode == expected)
                return true;
        }
        uint64_t now = NowMs();
        if (now >= deadline || !client.IsOpen())
            return false;
        pollfd poller = {client.Fd(), static_cast<short>(POLLIN | (client.WantsWrite() ? POLLOUT : 0)), 0};
        if (poll(&poller, 1, static_cast<int>(deadline - now)) > 0) {
            if (!client.Flush())
                return false;
            if ((poller.revents & (POLLIN | POLLHUP | POLLERR)) && !client.Receive()) {
                // Frames that came before the end are still read above, once.
                while (client.NextFrame(&opcode, body, &bad) || bad) {
                    if (!bad && opcode == expected)
                        return true;
                }
                return false;
            }
        }
    }
}

// An admin session's answer to one command, or an empty text.
std::string adminRequest(const Options& options, const TokenIssuer& issuer, const char* command, unsigned& seed)
{
    TokenIssuer::Claims claims;
    claims.userId = 1;
    claims.name = "admin";
    claims.field2 = arena::kTokenAdmin;
    claims.issueTime = time(nullptr);
    randomKey(claims.key, seed);
    Client client;
    ByteVector body;
    if (!startLogin(client, options, issuer, claims) || !await(client, arena::kLoginOk, body, 10000))
        return std::string();
    client.Send(arena::kEnterWorld, std::string());
    client.Send(arena::kAdmin, BodyWriter().text(command).bytes());
    if (!await(client, arena::kAdminReply, body, 10000))
        return std::string();
    BodyReader reader(body);
    return reader.text();
}

// A login with a token of another key must end in a closed connection without a LOGIN_OK.
bool foreignTokenRefused(const Options& options, unsigned& seed)
{
    TokenIssuer foreign;
    std::string error;
    if (!foreign.Load(options.foreignKeyFile, &error))
        return false;
    TokenIssuer::Claims claims;
    claims.userId = 999;
    claims.name = "intruder";
    claims.issueTime = time(nullptr);
    randomKey(claims.key, seed);
    Client client;
    ByteVector body;
    if (!startLogin(client, options, foreign, claims))
        return false;
    if (await(client, arena::kLoginOk, body, 10000))
        return false;
    return !client.IsOpen() || !client.Receive();
}

double field(const std::string& json, const char* name)
{
    std::string key = std::string("\"") + name + "\":";
    size_t at = json.find(key);
    return at == std::string::npos ? -1.0 : atof(json.c_str() + at + key.size());
}

// Junk connections: half send random bytes, half a frame header with only part of its body.
void junk(const Options& options, const Timeline& timeline)
{
    while (NowMs() < timeline.junkAt)
        usleep(10000);
    std::vector<std::unique_ptr<Client>> clients;
    unsigned seed = 7;
    for (int i = 0; i < options.junk; ++i) {
        auto client = std::make_unique<Client>();
        if (!client->Open(options.host.c_str(), options.port))
            continue;
        std::string bytes;
        if (i % 2 == 0) {
            for (int k = 0; k < 64; ++k)
                bytes.push_back(static_cast<char>(rand_r(&seed)));
        } else {
            bytes = std::string("\x00\xC8\x01\x00", 4) + std::string(20, 'x');  // announces 200 bytes
        }
        usleep(1000);
        client->SendRaw(bytes);
        clients.push_back(std::move(client));
    }
    while (NowMs() < timeline.actEnd)
        usleep(10000);
    for (auto& client : clients)
        client->Flush();
}

// Every bot with its token and connection, spread over the run's threads; a bot that cannot connect
// is an error.
std::vector<std::unique_ptr<Bot>> connectBots(const Options& options, const TokenIssuer& issuer, unsigned& seed,
                                              std::vector<std::vector<Bot*>>& groups, Counters& counters)
{
    std::vector<std::unique_ptr<Bot>> bots;
    int abruptEvery = options.abrupt > 0 ? options.bots / options.abrupt : 0;
    groups.assign(static_cast<size_t>(options.threads), std::vector<Bot*>());
    for (int i = 0; i < options.bots; ++i) {
        auto bot = std::make_unique<Bot>();
        bot->index = static_cast<uint32_t>(i);
        bot->userId = options.firstUser + static_cast<uint64_t>(i);
        bot->encrypted = options.encryptEvery > 0 && i % options.encryptEvery == options.encryptEvery - 1;
        bot->abrupt = abruptEvery > 0 && i % abruptEvery == abruptEvery - 1;
        TokenIssuer::Claims claims;
        claims.userId = bot->userId;
        claims.name = "bot" + std::to_string(i);
        claims.field1 = bot->encrypted ? arena::kTokenEncrypted : 0;
        claims.issueTime = time(nullptr);
        randomKey(claims.key, seed);
        if (!startLogin(bot->client, options, issuer, claims)) {
            ++counters.errors;
            continue;
        }
        groups[static_cast<size_t>(i % options.threads)].push_back(bot.get());
        bots.push_back(std::move(bot));
    }
    return bots;
}

// Runs the bots and the junk connections to the end of the timeline. The tick statistics cover the steady
// state: they are reset once every bot is in (or at half the run), when the profiler is switched on too.
void play(const Options& options, const TokenIssuer& issuer, unsigned& seed, std::vector<std::unique_ptr<Bot>>& bots,
          std::vector<std::vector<Bot*>>& groups, Counters& counters)
{
    uint64_t start = NowMs();
    uint64_t seconds = static_cast<uint64_t>(options.seconds) * 1000u;
    Timeline timeline = {start, start + seconds / 2, start + seconds / 3, start + seconds, start + seconds + 30000};
    std::thread junkThread(junk, std::cref(options), std::cref(timeline));
    std::vector<std::thread> threads;
    for (auto& group : groups)
        threads.emplace_back(RunGroup, std::ref(group), std::cref(timeline), std::ref(counters));
    while (counters.loggedIn.load() < bots.size() && NowMs() < start + seconds / 2)
        usleep(20000);
    if (adminRequest(options, issuer, "stats_reset", seed).empty())
        ++counters.errors;
    bool profiled = !options.profile || adminRequest(options, issuer, "profiler_on", seed) == "{\"profiler\":1}";
    for (auto& thread : threads)
        thread.join();
    if (options.profile)
        profiled = adminRequest(options, issuer, "profiler_off", seed) == "{\"profiler\":0}" && profiled;
    if (!profiled)
        ++counters.errors;
    junkThread.join();
}

// The final top 10 as (user, score), asked by a bot that finished; false when none could ask or got no answer.
bool finalTop(std::vector<std::unique_ptr<Bot>>& bots, std::vector<std::pair<uint64_t, int32_t>>& top)
{
    Bot* asker = nullptr;
    for (auto& bot : bots) {
        if (bot->phase == Bot::kFinished && bot->client.IsOpen()) {
            asker = bot.get();
            break;
        }
    }
    ByteVector body;
    if (asker == nullptr || !asker->client.Send(arena::kLeaderboard, std::string())
        || !await(asker->client, arena::kLeaders, body, 10000))
        return false;
    BodyReader reader(body);
    reader.i32();
    reader.i32();
    uint8_t count = reader.u8();
    for (uint8_t i = 0; i < count; ++i) {
        uint64_t user = reader.u64();
        top.emplace_back(user, reader.i32());
    }
    return true;
}

bool writeScores(const std::string& path, const std::vector<std::unique_ptr<Bot>>& bots,
                 const std::vector<std::pair<uint64_t, int32_t>>& top)
{
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    for (auto& bot : bots) {
        if (bot->scoreKnown)
            fprintf(file, "bot %llu %d %d\n", static_cast<unsigned long long>(bot->userId), bot->score, bot->abrupt ? 1 : 0);
    }
    for (size_t i = 0; i < top.size(); ++i)
        fprintf(file, "top %zu %llu %d\n", i + 1, static_cast<unsigned long long>(top[i].first), top[i].second);
    fclose(file);
    return true;
}

// The JSON report line: the bots' own counts and the server's tick statistics.
void printReport(const Options& options, const std::vector<std::unique_ptr<Bot>>& bots, const Counters& counters,
                 const std::string& stats, bool refused)
{
    uint64_t framesSent = 0, framesReceived = 0;
    for (auto& bot : bots) {
        framesSent += bot->client.framesSent();
        framesReceived += bot->client.framesReceived();
    }
    printf("{\"bots\":%d,\"logged_in\":%llu,\"seconds\":%d,\"frames_sent\":%llu,\"frames_received\":%llu,"
           "\"errors\":%llu,\"tick_hz\":%.2f,\"tick_p50_ms\":%.3f,\"tick_p99_ms\":%.3f,\"tick_max_ms\":%.3f,"
           "\"tick_cpu_p50_ms\":%.3f,\"tick_cpu_p99_ms\":%.3f,"
           "\"server_players\":%.0f,\"server_ticks\":%.0f,\"server_cpu_s\":%.3f,\"server_peak_rss_mb\":%.1f,"
           "\"abrupt\":%d,\"junk\":%d,\"foreign_token_refused\":%s}\n",
           options.bots, static_cast<unsigned long long>(counters.loggedIn.load()), options.seconds,
           static_cast<unsigned long long>(framesSent), static_cast<unsigned long long>(framesReceived),
           static_cast<unsigned long long>(counters.errors.load()), field(stats, "hz"), field(stats, "p50_ms"),
           field(stats, "p99_ms"), field(stats, "max_ms"), field(stats, "cpu_p50_ms"), field(stats, "cpu_p99_ms"),
           field(stats, "players"), field(stats, "ticks"),
           field(stats, "cpu_s"), field(stats, "peak_rss_mb"), options.abrupt, options.junk, refused ? "true" : "false");
    fflush(stdout);
}

// Keeps the bots connected until the server closes them, for at most a minute.
void holdUntilClosed(std::vector<std::unique_ptr<Bot>>& bots)
{
    uint64_t deadline = NowMs() + 60000;
    for (auto& bot : bots) {
        while (bot->client.IsOpen() && NowMs() < deadline) {
            pollfd poller = {bot->client.Fd(), POLLIN, 0};
            if (poll(&poller, 1, 100) > 0 && !bot->client.Receive())
                bot->client.Close();
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        fprintf(stderr, "usage: %s --key KEY.pem [--port P] [--host H] [--bots N] [--seconds S] [--threads T]"
                        " [--junk J] [--abrupt K] [--encrypt-every E] [--first-user U] [--foreign-key KEY.pem]"
                        " [--scores FILE] [--hold] [--profile]\n", argv[0]);
        return 2;
    }
    CLog* log = ONEW CLog();
    TokenIssuer issuer;
    std::string error;
    if (!issuer.Load(options.keyFile, &error)) {
        fprintf(stderr, "arenabots: %s\n", error.c_str());
        return 1;
    }
    unsigned seed = static_cast<unsigned>(time(nullptr));
    Counters counters;
    std::vector<std::vector<Bot*>> groups;
    std::vector<std::unique_ptr<Bot>> bots = connectBots(options, issuer, seed, groups, counters);
    // The run's clock starts once every bot has its token and connection.
    play(options, issuer, seed, bots, groups, counters);

    std::vector<std::pair<uint64_t, int32_t>> top;
    if (!finalTop(bots, top))
        ++counters.errors;
    std::string stats = adminRequest(options, issuer, "stats", seed);
    if (stats.empty())
        ++counters.errors;
    bool refused = options.foreignKeyFile.empty() || foreignTokenRefused(options, seed);
    if (!refused)
        ++counters.errors;
    if (!options.scoresFile.empty() && !writeScores(options.scoresFile, bots, top))
        ++counters.errors;
    printReport(options, bots, counters, stats, refused);

    if (options.hold)
        holdUntilClosed(bots);
    bool ok = counters.errors.load() == 0 && counters.loggedIn.load() == static_cast<uint64_t>(options.bots);
    bots.clear();
    delete log;
    return ok ? 0 : 1;
}
