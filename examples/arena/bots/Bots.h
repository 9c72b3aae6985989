#pragma once
// The bots' shared pieces: options, the run's timeline and counters, one bot, and a group of bots that
// one thread drives over epoll.

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "examples/arena/bots/Client.h"
#include "examples/arena/bots/TokenIssuer.h"

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 7100;
    int bots = 50;
    int seconds = 10;
    int threads = 4;
    int junk = 0;           // connections that send garbage during the run
    int abrupt = 0;         // bots that reset their connection half way
    int encryptEvery = 4;   // every n-th bot asks for an encrypted session (0: none)
    uint64_t firstUser = 100000;
    std::string keyFile;
    std::string foreignKeyFile;
    std::string scoresFile;  // per-bot final scores and the final top 10
    bool hold = false;       // after the report, stay connected until the server closes
    bool profile = false;    // the server's script profiler runs while the bots act
};

uint64_t NowMs();

struct Timeline {
    uint64_t start;
    uint64_t abruptAt;  // the abrupt bots leave
    uint64_t junkAt;    // the junk connections come
    uint64_t actEnd;    // the bots stop acting and ask for their final score
    uint64_t hardEnd;   // whatever has not finished by now is an error
};

struct Counters {
    std::atomic<uint64_t> loggedIn{0};
    std::atomic<uint64_t> errors{0};
};

struct Bot {
    enum Phase { kLoggingIn, kInWorld, kAbruptLeaders, kFinalLeaders, kFinished, kGone };

    Client client;
    uint32_t index = 0;
    uint64_t userId = 0;
    bool encrypted = false;
    bool abrupt = false;
    unsigned char key[16] = {};
    Phase phase = kLoggingIn;
    float x = 0, y = 0;
    uint32_t target = 0;  // an NPC, 0 when none is known
    float targetX = 0, targetY = 0;
    uint64_t nextAction = 0;
    int32_t score = 0;
    bool scoreKnown = false;
    bool errorCounted = false;
    bool pollingOut = true;  // EPOLLOUT is in the interest set
};

// Drives `bots` (already holding open clients with their login queued) from one thread until each is
// finished or gone, or the hard end.
void RunGroup(std::vector<Bot*>& bots, const Timeline& timeline, Counters& counters);
