// arena_items: writes the arena's item templates as a WDBC table file, at build time.
//
//     arena_items OUTPUT.dbc
//
// Fields (all 4 bytes): id, name (string offset), damage, range in metres (float), cooldown in ms.
// The world reads them with arena.items().

#include <stdio.h>

#include "Common/Database/dbcfile.h"
#include "Common/NGLog.h"

namespace {

struct Item {
    uint32_t id;
    const char* name;
    int32_t damage;
    float range;
    uint32_t cooldownMs;
};

const Item kItems[] = {
    {1, "Training Sword", 8, 3.0f, 500},
    {2, "Short Bow", 6, 12.0f, 700},
    {3, "War Hammer", 15, 2.5f, 1200},
    {4, "Spear", 10, 4.5f, 800},
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT.dbc\n", argv[0]);
        return 2;
    }
    CLog* log = ONEW CLog();
    DBCFile table;
    table.Init(5);
    // Offset 0 is the empty string, as in every WDBC string block; names then start at 1.
    table.AddString("");
    for (const Item& item : kItems) {
        int name = table.AddString(item.name);
        int index = table.AddRecord();
        if (index < 0 || name == 0) {
            fprintf(stderr, "arena_items: out of memory\n");
            return 1;
        }
        DBCFile::Record record = table.getRecord(static_cast<size_t>(index));
        record.SetUInt(0, item.id);
        record.SetUInt(1, static_cast<uint32_t>(name));
        record.SetInt(2, item.damage);
        record.SetFloat(3, item.range);
        record.SetUInt(4, item.cooldownMs);
    }
    bool written = table.DumpBufferToFile(argv[1]);
    if (!written)
        fprintf(stderr, "arena_items: cannot write %s\n", argv[1]);
    delete log;
    return written ? 0 : 1;
}
