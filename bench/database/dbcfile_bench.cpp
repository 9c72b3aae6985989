// Table files against plain reading, and building a table record by record.
//
//   open+scan  DBCFile::open of a 200,000 x 16-field table (with a string block), then every field of
//              every record through the Record accessors and every record's string;
//   baseline   fopen, fread of the header and of the whole rest into a std::vector, the same sums
//              over the vector (fields as little-endian words, strings by offset).
// Both fold the table into the same checksum, which must agree. They take turns, in reverse order
// every other round; printed are the median times and the median of the per-round ratios.
//
//   build      Init(16), then AddRecord and a SetUInt per record, for 20,000 to 160,000 records,
//              against a std::vector<uint32_t> grown by one record at a time, alternating. Growth
//              is linear when the ratio stays flat (fresh pages cost the same to both: where the
//              time per record rises with the size, it is the kernel's page faults on new blocks).
//
// Usage: dbcfile_bench [rounds] [dir]   (the table file is written to dir, default /tmp)

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Common/Database/dbcfile.h"
#include "bench/lib/Median.h"

namespace {

const uint32_t kRecords = 200000;
const uint32_t kFields = 16;
const int kBuildSizes = 4;  // 20,000 records, then doubling

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Field 1 of each record is a string offset; the others are numbers.
void writeTable(const std::string& path)
{
    DBCFile dbc;
    dbc.Init(kFields);
    dbc.AddRecords(static_cast<int>(kRecords));
    for (uint32_t i = 0; i < kRecords; ++i) {
        DBCFile::Record record = dbc.getRecord(i);
        for (uint32_t f = 0; f < kFields; ++f)
            record.SetUInt(f, i * 31 + f);
        char name[32];
        snprintf(name, sizeof(name), "item-%u", i);
        record.SetString(1, name);
    }
    if (!dbc.DumpBufferToFile(path.c_str())) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

uint64_t scanTable(const std::string& path)
{
    DBCFile dbc;
    if (!dbc.open(path.c_str()))
        exit(1);
    uint64_t sum = 0;
    for (DBCFile::Iterator it = dbc.begin(); it != dbc.end(); ++it) {
        for (uint32_t f = 0; f < kFields; ++f)
            sum += it->getUInt(f);
        sum += strlen(it->getString(1));
    }
    return sum;
}

uint64_t scanVector(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    uint32_t header[5];
    if (f == nullptr || fread(header, 4, 5, f) != 5)
        exit(1);
    const uint32_t records = header[1], fields = header[2], size = header[3], strings = header[4];
    std::vector<unsigned char> bytes(size_t(records) * size + strings);
    if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
        exit(1);
    fclose(f);
    const char* block = reinterpret_cast<const char*>(bytes.data()) + size_t(records) * size;
    uint64_t sum = 0;
    for (uint32_t r = 0; r < records; ++r) {
        const unsigned char* row = bytes.data() + size_t(r) * size;
        for (uint32_t i = 0; i < fields; ++i) {
            uint32_t value;
            memcpy(&value, row + 4 * i, 4);
            sum += value;
        }
        uint32_t offset;
        memcpy(&offset, row + 4, 4);
        sum += strlen(block + offset);
    }
    return sum;
}

double buildSeconds(int records)
{
    double start = now();
    DBCFile dbc;
    dbc.Init(kFields);
    for (int i = 0; i < records; ++i)
        dbc.getRecord(static_cast<size_t>(dbc.AddRecord())).SetUInt(0, static_cast<uint32_t>(i));
    return now() - start;
}

// The same bytes grown record by record in a std::vector (amortised doubling).
double buildVectorSeconds(int records)
{
    double start = now();
    std::vector<uint32_t> rows;
    for (int i = 0; i < records; ++i) {
        rows.resize(rows.size() + kFields);
        rows[rows.size() - kFields] = static_cast<uint32_t>(i);
    }
    double elapsed = now() - start;
    if (rows[kFields] != 1)
        exit(1);
    return elapsed;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    std::string path = std::string(argc > 2 ? argv[2] : "/tmp") + "/dbcfile_bench_" + std::to_string(getpid()) + ".dbc";
    // The warning of the first AddRecord(s) on an empty table goes to standard output; keep it out.
    fflush(stdout);
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    writeTable(path);
    std::vector<double> build[kBuildSizes], buildRatios[kBuildSizes];
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < kBuildSizes; ++k) {
            double table, vector;
            if (round % 2 == 0) {
                table = buildSeconds(20000 << k);
                vector = buildVectorSeconds(20000 << k);
            } else {
                vector = buildVectorSeconds(20000 << k);
                table = buildSeconds(20000 << k);
            }
            build[k].push_back(table);
            buildRatios[k].push_back(table / vector);
        }
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(devnull);

    const uint64_t expected = scanVector(path);
    if (scanTable(path) != expected) {
        fprintf(stderr, "the table and the vector read different values\n");
        return 1;
    }
    std::vector<double> tableTimes, vectorTimes, ratios;
    for (int round = 0; round < rounds; ++round) {
        double table = 0, plain = 0;
        for (int turn = 0; turn < 2; ++turn) {
            bool tableTurn = (turn == 0) == (round % 2 == 0);
            double start = now();
            uint64_t sum = tableTurn ? scanTable(path) : scanVector(path);
            double elapsed = now() - start;
            if (sum != expected)
                return 1;
            (tableTurn ? table : plain) = elapsed;
        }
        tableTimes.push_back(table);
        vectorTimes.push_back(plain);
        ratios.push_back(table / plain);
    }
    unlink(path.c_str());
    printf("%u records x %u fields, %d rounds, alternating\n", kRecords, kFields, rounds);
    printf("  DBCFile open + scan: median %.2f ms\n", median(tableTimes) * 1e3);
    printf("  fread into a vector + scan: median %.2f ms\n", median(vectorTimes) * 1e3);
    printf("  median ratio DBCFile / vector: %.3f\n", median(ratios));
    for (int k = 0; k < kBuildSizes; ++k)
        printf("  building %d records: median %.2f ms, %.1f ns per record, median ratio to a vector %.3f\n",
               20000 << k, median(build[k]) * 1e3, median(build[k]) * 1e9 / (20000 << k), median(buildRatios[k]));
    return 0;
}
