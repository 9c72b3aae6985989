#pragma once
// The link between a relaying center and its upstream center: small messages on ENet channel 1 of the
// relay's connection, which senders never use (their log datagrams go on channel 0).
//
//   relay -> upstream   hello <relay's center id>              "I relay: tell me what you wrote"
//   upstream -> relay   welcome <upstream's id> <its upstream>  the answer; <its upstream> is the id of
//                                                               the center it relays to, 0 for none yet
//   upstream -> relay   upstream <its upstream>                 that id, when it changes
//   upstream -> relay   written <count>                         the first <count> datagrams of this
//                                                               connection on channel 0 are written to
//                                                               its files and flushed
//
// Wire form: a NUL, "SH1 ", the word and its numbers as text (ids in 16 hexadecimal digits, counts in
// decimal), separated by one space. The leading NUL makes the message an empty datagram to a center that
// does not know the link (an older one, which reads every packet as a datagram): it drops it as empty
// and relays nothing of it.
//
// A center id is random for each run of the process and never 0; two centers recognise a relay loop by
// it (a center whose upstream relays back to it).
//
// Pure apart from centerId (random once, then constant): any thread may call these.

#include <stddef.h>
#include <stdint.h>

#include "Common/Memory/MemSTLAlloc.h"

enum LinkMessageKind {
    kLinkUnknown,
    kLinkHello,
    kLinkWelcome,
    kLinkUpstream,
    kLinkWritten,
};

struct LinkMessage {
    LinkMessageKind kind;
    uint64_t first;   // hello: relay id; welcome: upstream id; upstream: its upstream; written: count
    uint64_t second;  // welcome: the upstream's own upstream, 0 for none
};

// The channel of the link on the relay's connection.
const uint8_t kLinkChannel = 1;
// The data of an upstream center's disconnect at its stop: every datagram it acknowledged will be
// written, so the relay may release them as delivered.
const uint32_t kLinkDisconnectWritesAll = 0x53483101;

// The bytes of `message` (kind other than kLinkUnknown).
String formatLinkMessage(const LinkMessage& message);
// What `length` bytes of `data` say; kind kLinkUnknown for anything that is not exactly one message.
LinkMessage parseLinkMessage(const char* data, size_t length);

// This process's center id.
uint64_t centerId();
