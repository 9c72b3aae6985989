/*
 * Drives one thread's bots against the arena server through a single epoll set. Each pass waits up
 * to 10 ms, flushes and reads the ready sockets, and hands each whole frame to handle, which
 * advances the bot's phase. It then starts timed actions and leaves for every bot and adjusts each
 * socket's write interest.
 */
#include <math.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "examples/arena/Protocol.h"
#include "examples/arena/bots/Bots.h"

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

namespace {

const float kReach = 3.0f;   // the training sword's range
const float kStride = 2.5f;  // metres per move request

// errorCounted makes a bot add at most one error however many faults it hits.
void fail(Bot& bot, Counters& counters)
{
    if (!bot.errorCounted) {
        bot.errorCounted = true;
        ++counters.errors;
    }
}

std::string chatLine(unsigned seed)
{
    static const char* const lines[] = {"hello there", "anyone near the river?", "you noob", "gg", "need help here"};
    // One seed in ten yields 700 copies of one letter; seed 30 gives 700 'e', since 30 % 26 = 4.
    if (seed % 10 == 0)
        return std::string(700, 'a' + static_cast<char>(seed % 26));  // long enough to be compressed
    return lines[seed % 5];
}

void act(Bot& bot, unsigned& seed)
{
    // Roll 0-4 chats, 5-9 asks for the leaderboard, and the rest attack a target within kReach or
    // move.
    unsigned roll = static_cast<unsigned>(rand_r(&seed)) % 100;
    float dx = bot.targetX - bot.x, dy = bot.targetY - bot.y;
    float distance = sqrtf(dx * dx + dy * dy);
    if (roll < 5) {
        std::string text = chatLine(static_cast<unsigned>(rand_r(&seed)));
        // Only the 700-letter lines exceed 256 bytes, so only they are sent compressed.
        bot.client.Send(arena::kChat, BodyWriter().text(text).bytes(), text.size() > 256);
    } else if (roll < 10) {
        bot.client.Send(arena::kLeaderboard, std::string());
    } else if (bot.target != 0 && distance <= kReach) {
        bot.client.Send(arena::kAttack, BodyWriter().u32(bot.target).bytes());
    } else {
        if (bot.target != 0 && distance > 0.01f) {
            // Stops half the reach short of the target: at distance 10 the step is 2.5; at 3.2 it
            // is 1.7, leaving 1.5, within reach for the next attack.
            float step = fminf(kStride, distance - kReach * 0.5f);
            bot.x += dx / distance * step;
            bot.y += dy / distance * step;
        } else {
            bot.x += (static_cast<float>(rand_r(&seed) % 200) / 100.0f - 1.0f) * kStride;
            bot.y += (static_cast<float>(rand_r(&seed) % 200) / 100.0f - 1.0f) * kStride;
        }
        bot.client.Send(arena::kMove, BodyWriter().f32(bot.x).f32(bot.y).bytes());
    }
}

void noteMoves(Bot& bot, BodyReader& reader)
{
    uint16_t count = reader.u16();
    for (uint16_t i = 0; i < count && !reader.bad(); ++i) {
        uint32_t id = reader.u32();
        float x = reader.f32(), y = reader.f32();
        if (id < arena::kFirstNpcId)
            continue;
        float dx = x - bot.x, dy = y - bot.y;
        float tdx = bot.targetX - bot.x, tdy = bot.targetY - bot.y;
        // Refreshes the current target's position, or switches to an NPC nearer than the target's
        // last known spot; squared distances suffice to compare.
        if (id == bot.target || bot.target == 0 || dx * dx + dy * dy < tdx * tdx + tdy * tdy) {
            bot.target = id;
            bot.targetX = x;
            bot.targetY = y;
        }
    }
}

// One frame from the server.
void handle(Bot& bot, uint16_t opcode, const ByteVector& body, Counters& counters, uint64_t now)
{
    BodyReader reader(body);
    switch (opcode) {
    case arena::kLoginOk:
        if (bot.phase != Bot::kLoggingIn)
            break;
        reader.u64();
        bot.score = reader.i32();
        bot.x = reader.f32();
        bot.y = reader.f32();
        bot.phase = Bot::kInWorld;
        // Staggers first actions over 100-499 ms by index; index 523 starts 223 ms after login.
        bot.nextAction = now + 100 + static_cast<uint64_t>(bot.index % 400);
        ++counters.loggedIn;
        bot.client.Send(arena::kEnterWorld, std::string());
        break;
    case arena::kMoves:
        noteMoves(bot, reader);
        break;
    case arena::kKilled:
        reader.u32();
        // The victim is the second field, and the bot forgets a target that died.
        if (reader.u32() == bot.target)
            bot.target = 0;
        break;
    case arena::kLeaders:
        reader.i32();
        bot.score = reader.i32();
        // scoreKnown is false when the body was too short to hold both fields.
        bot.scoreKnown = !reader.bad();
        if (bot.phase == Bot::kFinalLeaders) {
            bot.phase = Bot::kFinished;
        } else if (bot.phase == Bot::kAbruptLeaders) {
            bot.client.Close(true);
            bot.phase = Bot::kGone;
        }
        break;
    default:
        break;
    }
}

}  // namespace

void RunGroup(std::vector<Bot*>& bots, const Timeline& timeline, Counters& counters)
{
    int poller = epoll_create1(0);
    for (Bot* bot : bots) {
        // Interest starts with EPOLLOUT, matching pollingOut's initial true.
        epoll_event event = {EPOLLIN | EPOLLOUT, {}};
        event.data.ptr = bot;
        epoll_ctl(poller, EPOLL_CTL_ADD, bot->client.Fd(), &event);
    }
    // All bots in the group share one rand_r seed, taken from the first bot's index.
    unsigned seed = static_cast<unsigned>(bots.empty() ? 1 : bots[0]->index + 1);
    ByteVector body;
    epoll_event events[256];
    for (;;) {
        // The 10 ms timeout lets the timeline checks below run even when no socket is ready.
        int n = epoll_wait(poller, events, 256, 10);
        uint64_t now = NowMs();
        for (int i = 0; i < n; ++i) {
            Bot& bot = *static_cast<Bot*>(events[i].data.ptr);
            if (!bot.client.IsOpen())
                continue;
            if ((events[i].events & EPOLLOUT) && !bot.client.Flush())
                fail(bot, counters);
            bool open = true;
            if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                open = bot.client.Receive();
            uint16_t opcode = 0;
            bool bad = false;
            for (;;) {
                // NextFrame consumes a frame even when it fails to open, so counting it and
                // looping on reaches the next frame.
                if (bot.client.NextFrame(&opcode, body, &bad)) {
                    handle(bot, opcode, body, counters, now);
                    if (!bot.client.IsOpen())
                        break;
                } else if (bad) {
                    fail(bot, counters);
                } else {
                    break;
                }
            }
            // Receive returned false (peer shutdown or hard error) while the bot still held its
            // connection, so the server ended it.
            if (!open && bot.client.IsOpen()) {
                // The server closed a bot that did not leave on its own.
                fail(bot, counters);
                bot.client.Close();
                bot.phase = Bot::kGone;
            }
        }
        bool busy = false;
        for (Bot* each : bots) {
            Bot& bot = *each;
            if (bot.phase == Bot::kInWorld) {
                // The abrupt leave takes precedence; either way the bot asks for the leaderboard
                // and handle finishes it when the reply arrives.
                if (bot.abrupt && now >= timeline.abruptAt) {
                    bot.phase = Bot::kAbruptLeaders;
                    bot.client.Send(arena::kLeaderboard, std::string());
                } else if (now >= timeline.actEnd) {
                    bot.phase = Bot::kFinalLeaders;
                    bot.client.Send(arena::kLeaderboard, std::string());
                } else if (now >= bot.nextAction) {
                    act(bot, seed);
                    bot.nextAction = now + 250 + static_cast<uint64_t>(rand_r(&seed) % 350);
                }
            }
            if (bot.phase != Bot::kFinished && bot.phase != Bot::kGone)
                busy = true;
            bool wantsWrite = bot.client.WantsWrite();
            // epoll_ctl is called only when write interest changes, and never for a closed fd.
            if (bot.client.IsOpen() && wantsWrite != bot.pollingOut) {
                epoll_event event = {EPOLLIN | (wantsWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u), {}};
                event.data.ptr = each;
                epoll_ctl(poller, EPOLL_CTL_MOD, bot.client.Fd(), &event);
                bot.pollingOut = wantsWrite;
            }
        }
        if (!busy)
            break;
        if (now >= timeline.hardEnd) {
            // At the hard end, each bot still in progress counts as one error.
            for (Bot* bot : bots) {
                if (bot->phase != Bot::kFinished && bot->phase != Bot::kGone)
                    fail(*bot, counters);
            }
            break;
        }
    }
    close(poller);
}
