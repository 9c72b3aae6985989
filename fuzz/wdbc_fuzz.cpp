// WDBC table files: any file is opened; a table that opens is read record by record (every field as
// each type, the string it points at, one field past the end) and dumped as comma-separated text.
#include <string.h>

#include <algorithm>

#include "Common/Database/dbcfile.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::startRuntime();
    const std::string path = fuzz::writeFile("table.dbc", data, size);
    DBCFile table;
    if (!table.open(path.c_str()))
        return 0;
    const uint32_t fields = table.getFieldCount();
    const char* strings = table.getStringBlock();
    size_t records = 0;
    for (DBCFile::Iterator it = table.begin(); it != table.end(); ++it) {
        ++records;
        for (size_t field = 0; field <= fields; ++field) {
            FUZZ_CHECK(it->getUInt(field) == static_cast<uint32_t>(it->getInt(field)));
            it->getFloat(field);
            // A string lies in the block, NUL included, or is the empty string.
            const char* text = it->getString(field);
            if (*text != '\0')
                FUZZ_CHECK(text >= strings && text + strlen(text) < strings + table.getStringBlockSize());
        }
        FUZZ_CHECK(records <= table.getRecordCount());
    }
    FUZZ_CHECK(records == table.getRecordCount());
    DBCFile::Record past = table.getRecord(table.getRecordCount());
    FUZZ_CHECK(past.getUInt(0) == 0 && past.getInt(1) == 0);

    std::string csv = path + ".csv";
    table.DumpAsCVS(&csv[0]);
    const std::string text = fuzz::readFile(csv);
    FUZZ_CHECK(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) == table.getRecordCount());
    return 0;
}
