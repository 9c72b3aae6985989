#pragma once
// What the arena server and its clients say to each other.
//
// Every message is a client frame of the socket layer (Common/Network/SocketMsg.h): size:2 BE |
// cmd:2 LE | body, the body compressed when cmd carries kCompressedFlag and XXTEA-encrypted under the
// session key when the login token asked for an encrypted session (token field 1 = 1). The LOGIN frame
// is never encrypted: the key comes with it. Bodies are packed with the world packet codec
// (Common/LWorldPacket.h); the formats are given beside each opcode.

#include <stddef.h>
#include <stdint.h>

#include "Common/Util.h"

namespace arena {

enum ClientOpcode : uint16_t {
    kLogin = 1,        // s token
    kEnterWorld = 2,   // (empty)
    kMove = 3,         // f x, f y
    kAttack = 4,       // I target id (an NPC)
    kChat = 5,         // s text
    kLeaderboard = 6,  // (empty)
    kAdmin = 7,        // s command: "stats", "stats_reset", "profiler_on", "profiler_off"
    kClientOpcodeEnd,
};

enum ServerOpcode : uint16_t {
    kLoginOk = 101,      // L user id, i score, f x, f y
    kLoginFailed = 102,  // s reason; the server closes the connection after it
    kMoves = 103,        // H count, then count x (I id, f x, f y): what moved in one cell this tick
    kAttacked = 104,     // I attacker, I target, i hit points left
    kChatLine = 105,     // L user id, s text (already filtered)
    kLeaders = 106,      // i caller's rank (0: none), i caller's score, B n, n x (L user id, i score)
    kAdminReply = 107,   // s JSON object
    kKilled = 108,       // I killer, I victim
};

// Token fields the arena gives a meaning to.
const uint16_t kTokenEncrypted = 1;  // field 1: encrypt this session's frames
const uint16_t kTokenAdmin = 1;      // field 2: the session may send admin requests

// NPC ids start here; lower ids are players' connection ids.
const uint32_t kFirstNpcId = 1000000000u;

// Largest body a compressed frame may inflate to: a client frame's own limit.
const size_t kMaxInflatedBody = 0xFFFF;

// Opens the body of one whole client frame (size field included): the opcode without the compressed
// flag goes to *opcode, the plain body to `body`. key: the 16-byte session key, or null. False for a
// frame that is too short, does not decrypt, or does not inflate within kMaxInflatedBody.
bool OpenClientFrame(const char* frame, uint32_t size, const unsigned char* key, uint16_t* opcode,
                     ByteVector& body);

}  // namespace arena
