#include "Common/DoubleArrayTrie.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "Common/Assert.h"
#include "Common/Memory/MemJeAlloc.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the dictionary file holds the array as little-endian integers, written as they are in memory");

namespace {

const unsigned char kEndMarker = 2;
// Byte that can never be a child code (lists of children stop at 254).
const unsigned char kForbiddenByte = 255;
// Header lines of the dictionary file are read into a buffer of this size.
const int kLineBufferSize = 1024;
const int kHeaderLines = 5;
// A list of child codes: at most 254 codes plus one reserved code plus the NUL.
const int kListSize = 257;

// *max = init; init zero bytes. Running out of memory ends the process.
char* mem_str(const char* area_name, int32_t* max, int32_t init)
{
    *max = init;
    char* area = static_cast<char*>(OALLOC(static_cast<size_t>(init)));
    if (area == nullptr) {
        printf("%s malloc error! \n", area_name);
        exit(-1);
    }
    memset(area, 0, static_cast<size_t>(init));
    return area;
}

// Grows area by inc zero bytes. A size beyond the 32-bit counters, or no memory, ends the process.
char* realloc_str(const char* area_name, char* area, int32_t* max, int32_t inc)
{
    char* grown = nullptr;
    if (*max <= INT32_MAX - inc)
        grown = static_cast<char*>(OREALLOC(area, static_cast<size_t>(*max) + static_cast<size_t>(inc)));
    if (grown == nullptr) {
        printf("%s realloc error! \n", area_name);
        exit(-1);
    }
    memset(grown + *max, 0, static_cast<size_t>(inc));
    *max += inc;
    printf("%s  realloc ok! \n", area_name);
    return grown;
}

// Reads one line into line (size bytes with its NUL), '\r' skipped. False at end of file, at a byte
// 0xFF, or when the line does not fit.
bool getline(FILE* fp, char* line, int size)
{
    int length = 0;
    for (;;) {
        int c = fgetc(fp);
        if (c == EOF || c == 0xFF)
            return false;
        if (c == '\n')
            break;
        if (c == '\r')
            continue;
        if (length == size - 1)
            return false;
        line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    return true;
}

// A header value: decimal digits only, at most INT32_MAX.
bool parseCount(const char* line, int32_t* value)
{
    if (*line == '\0')
        return false;
    int64_t count = 0;
    for (; *line != '\0'; ++line) {
        if (*line < '0' || *line > '9')
            return false;
        count = count * 10 + (*line - '0');
        if (count > INT32_MAX)
            return false;
    }
    *value = static_cast<int32_t>(count);
    return true;
}

size_t nodeBytes(int64_t nodes)
{
    return static_cast<size_t>(nodes) * 2 * sizeof(int32_t);
}

size_t bitmapBytes(int64_t nodes)
{
    return static_cast<size_t>((nodes + 63) / 64) * sizeof(uint64_t);
}

// Zeroed buffer of the node array or its bitmap.
template <typename T>
T* allocZeroed(size_t bytes)
{
    T* area = static_cast<T*>(OALLOC(bytes));
    if (area == nullptr) {
        printf("BC malloc error! \n");
        exit(-1);
    }
    memset(area, 0, bytes);
    return area;
}

// Grows a zero-filled buffer of the node array or its bitmap from `used` to `bytes` bytes.
template <typename T>
T* reallocZeroed(T* area, size_t used, size_t bytes)
{
    T* grown = static_cast<T*>(OREALLOC(area, bytes));
    if (grown == nullptr) {
        printf("realloc bc error!\n");
        exit(-1);
    }
    memset(reinterpret_cast<char*>(grown) + used, 0, bytes - used);
    return grown;
}

// Prints why a word cannot be stored and returns true; false when it can be.
bool wordRefused(const unsigned char* word, size_t length)
{
    if (length > static_cast<size_t>(DoubleArrayTrie::kMaxWordLength)) {
        printf("insert word failed: %zu bytes, the longest word is %d bytes\n", length,
               DoubleArrayTrie::kMaxWordLength);
        return true;
    }
    for (size_t i = 0; i < length; ++i) {
        if (word[i] == kEndMarker || word[i] == kForbiddenByte) {
            printf("insert word failed: byte %u at %zu cannot be part of a word\n", word[i], i);
            return true;
        }
    }
    return false;
}

}  // namespace

DoubleArrayTrie::DoubleArrayTrie()
    : m_bcArray(nullptr),
      m_tail(nullptr),
      m_bcPos(0),
      m_tailPos(0),
      m_bcMax(0),
      m_tailMax(0),
      m_tmp(nullptr),
      m_tmpMax(0),
      m_firstFree(0),
      m_taken(nullptr)
{
    initialize();
}

DoubleArrayTrie::~DoubleArrayTrie()
{
    release();
}

void DoubleArrayTrie::initialize()
{
    m_bcMax = kBcInitial;
    m_bcArray = allocZeroed<int32_t>(nodeBytes(m_bcMax));
    m_taken = allocZeroed<uint64_t>(bitmapBytes(m_bcMax));
    m_bcPos = 1;
    m_bcArray[2] = 1;  // BASE(1)
    m_tail = mem_str("TAIL", &m_tailMax, kTailInitial);
    m_tail[0] = kEndMarker;
    m_tailPos = 1;
    m_tmp = mem_str("TEMP", &m_tmpMax, kTmpSize);
    m_firstFree = 2;
}

void DoubleArrayTrie::release()
{
    OFREE(m_bcArray);
    OFREE(m_tail);
    OFREE(m_tmp);
    OFREE(m_taken);
    m_taken = nullptr;
    m_bcArray = nullptr;
    m_tail = nullptr;
    m_tmp = nullptr;
    m_bcPos = m_tailPos = m_bcMax = m_tailMax = m_tmpMax = m_firstFree = 0;
}

// ---------------------------------------------------------------------------------------------------
// The double array
// ---------------------------------------------------------------------------------------------------

void DoubleArrayTrie::realloc_bc()
{
    reserve_bc(static_cast<int64_t>(m_bcMax) + 1);
}

void DoubleArrayTrie::reserve_bc(int64_t nodes)
{
    if (nodes <= m_bcMax)
        return;
    int64_t steps = (nodes - m_bcMax + kBcGrowth - 1) / kBcGrowth;
    int64_t grown = m_bcMax + steps * kBcGrowth;
    if (grown > INT32_MAX) {
        printf("realloc bc error!\n");
        exit(-1);
    }
    m_bcArray = reallocZeroed(m_bcArray, nodeBytes(m_bcMax), nodeBytes(grown));
    m_taken = reallocZeroed(m_taken, bitmapBytes(m_bcMax), bitmapBytes(grown));
    m_bcMax = static_cast<int32_t>(grown);
}

int32_t* DoubleArrayTrie::writableNode(int32_t n)
{
    ASSERT(n >= 0);
    while (static_cast<int64_t>(n) + kSlack > m_bcMax)
        realloc_bc();
    if (n > m_bcPos)
        m_bcPos = n;
    return m_bcArray + 2 * static_cast<size_t>(n);
}

// The root keeps a positive BASE and no CHECK, which the scans of the text rely on.
void DoubleArrayTrie::w_base(int32_t n, int32_t value)
{
    ASSERT(n >= 2 || (n == 1 && value > 0));
    writableNode(n)[0] = value;
}

void DoubleArrayTrie::w_check(int32_t n, int32_t value)
{
    ASSERT(n >= 2);
    writableNode(n)[1] = value;
    uint64_t bit = uint64_t(1) << (n & 63);
    if (value != 0) {
        m_taken[n >> 6] |= bit;
        if (n == m_firstFree)
            m_firstFree = static_cast<int32_t>(nextFree(n + 1));
    } else {
        m_taken[n >> 6] &= ~bit;
        if (n >= 2 && n < m_firstFree)
            m_firstFree = n;
    }
}

int64_t DoubleArrayTrie::nextFree(int64_t n) const
{
    for (;; n += 64) {
        uint64_t free = freeWindow(n);
        if (free != 0)
            return n + __builtin_ctzll(free);
    }
}

int32_t DoubleArrayTrie::x_check(const unsigned char* list) const
{
    if (list[0] == 0)
        return 1;
    // Slots below m_firstFree are all taken, so the lowest code cannot land there. Then 64 bases at a
    // time: a base is a candidate while the slot of every code is free; the lowest one left wins.
    unsigned lowest = *std::min_element(list, list + strlen(reinterpret_cast<const char*>(list)));
    for (int64_t q = std::max<int64_t>(1, static_cast<int64_t>(m_firstFree) - lowest);; q += 64) {
        uint64_t candidates = ~uint64_t(0);
        for (const unsigned char* code = list; *code != 0 && candidates != 0; ++code)
            candidates &= freeWindow(q + *code);
        if (candidates != 0)
            return static_cast<int32_t>(q + __builtin_ctzll(candidates));
    }
}

int DoubleArrayTrie::set_list(int32_t s, unsigned char* list) const
{
    int64_t b = base(s);
    int count = 0;
    for (int c = 1; c <= 254; ++c)
        if (check(b + c) == s)
            list[count++] = static_cast<unsigned char>(c);
    list[count] = 0;
    return count;
}

int32_t DoubleArrayTrie::change_bc(int32_t current, int32_t s, const unsigned char* list, unsigned char ch)
{
    int32_t oldBase = base(s);
    unsigned char codes[kListSize];
    size_t count = strlen(reinterpret_cast<const char*>(list));
    memcpy(codes, list, count);
    if (ch != 0)
        codes[count++] = ch;
    codes[count] = 0;
    int32_t newBase = x_check(codes);
    w_base(s, newBase);

    for (const unsigned char* c = list; *c != 0; ++c) {
        int32_t oldNode = oldBase + *c;
        int32_t newNode = newBase + *c;
        int32_t childBase = base(oldNode);
        w_base(newNode, childBase);
        w_check(newNode, s);
        // The grandchildren now hang from the new place.
        if (childBase > 0)
            for (int k = 1; k <= 255; ++k)
                if (check(static_cast<int64_t>(childBase) + k) == oldNode)
                    w_check(childBase + k, newNode);
        if (oldNode == current && current != s)
            current = newNode;
        w_base(oldNode, 0);
        w_check(oldNode, 0);
    }
    return current;
}

// ---------------------------------------------------------------------------------------------------
// TAIL
// ---------------------------------------------------------------------------------------------------

int DoubleArrayTrie::read_tail(int32_t p, char* tmp, int size) const
{
    tmp[0] = '\0';
    if (p < 0 || p >= m_tailMax || size < 2)
        return -1;
    // The suffix, its marker and the NUL must fit: the marker is among the first size - 1 bytes.
    // A NUL inside a suffix (damaged TAIL) would make it read as a different word.
    size_t reach = std::min<size_t>(static_cast<size_t>(m_tailMax - p), static_cast<size_t>(size - 1));
    const char* from = m_tail + p;
    const char* marker = static_cast<const char*>(memchr(from, kEndMarker, reach));
    if (marker == nullptr || memchr(from, '\0', static_cast<size_t>(marker - from)) != nullptr)
        return -1;
    size_t length = static_cast<size_t>(marker - from);
    memcpy(tmp, from, length);
    tmp[length] = static_cast<char>(kEndMarker);
    tmp[length + 1] = '\0';
    return static_cast<int>(length);
}

int DoubleArrayTrie::read_tail(int32_t p)
{
    return read_tail(p, m_tmp, m_tmpMax);
}

void DoubleArrayTrie::write_tail(const char* temp, int32_t p)
{
    int64_t length = static_cast<int64_t>(strlen(temp));
    while (p + length >= static_cast<int64_t>(m_tailMax) - 1)
        m_tail = realloc_str("TAIL", m_tail, &m_tailMax, kTailGrowth);
    if (length == 0)
        m_tail[p] = static_cast<char>(kEndMarker);
    else
        memcpy(m_tail + p, temp, static_cast<size_t>(length));
    if (p + length > m_tailPos)
        m_tailPos = static_cast<int32_t>(p + length);
}

void DoubleArrayTrie::separate(int32_t s, const unsigned char* b, int32_t tail_pos)
{
    int32_t t = base(s) + b[0];
    w_check(t, s);
    w_base(t, -tail_pos);
    write_tail(reinterpret_cast<const char*>(b + 1), tail_pos);
}

void DoubleArrayTrie::tail_insert(int32_t s, const unsigned char* a, const unsigned char* b)
{
    int32_t oldTailPos = -base(s);
    size_t i = 0;
    // Each shared byte becomes a node with that one child.
    for (; a[i] == b[i] && a[i] != kEndMarker; ++i) {
        unsigned char one[2] = {a[i], 0};
        int32_t q = x_check(one);
        w_base(s, q);
        int32_t t = q + a[i];
        w_check(t, s);
        s = t;
    }
    ASSERT(a[i] != b[i]);
    unsigned char pair[3] = {a[i], b[i], 0};
    w_base(s, x_check(pair));
    // The old word's remainder is shorter than before and goes back where its suffix was.
    separate(s, a + i, oldTailPos);
    separate(s, b + i, m_tailPos);
}

void DoubleArrayTrie::bc_insert(int32_t s, const unsigned char* b)
{
    int64_t t = static_cast<int64_t>(base(s)) + b[0];
    if (inRange(t) && check(t) != 0) {
        // The slot belongs to a child of another node: the parent with fewer children moves.
        unsigned char listS[kListSize];
        unsigned char listT[kListSize];
        int32_t owner = check(t);
        int countS = set_list(s, listS);
        int countT = set_list(owner, listT);
        if (countS + 1 < countT)
            s = change_bc(s, s, listS, b[0]);
        else
            s = change_bc(s, owner, listT, 0);
    }
    separate(s, b, m_tailPos);
}

// ---------------------------------------------------------------------------------------------------
// Words
// ---------------------------------------------------------------------------------------------------

int DoubleArrayTrie::insert_word(char* p_word)
{
    size_t length = strlen(p_word);
    const unsigned char* word = reinterpret_cast<const unsigned char*>(p_word);
    bool refused = wordRefused(word, length);
    p_word[length] = static_cast<char>(kEndMarker);
    p_word[length + 1] = '\0';
    if (refused)
        return 0;

    int32_t s = 1;
    for (size_t i = 0;; ++i) {
        unsigned char c = word[i];
        int64_t t = static_cast<int64_t>(base(s)) + c;
        if (!inRange(t) || check(t) != s) {
            bc_insert(s, word + i);
            return 1;
        }
        if (c == kEndMarker)
            return 1;  // the word ends here already
        int32_t tBase = base(t);
        if (tBase < 0) {
            if (read_tail(-tBase) < 0) {
                printf("insert word failed: the TAIL suffix at %d is damaged\n", -tBase);
                return 0;
            }
            if (strcmp(m_tmp, p_word + i + 1) != 0)
                tail_insert(static_cast<int32_t>(t), reinterpret_cast<const unsigned char*>(m_tmp), word + i + 1);
            return 1;
        }
        s = static_cast<int32_t>(t);
    }
}

int DoubleArrayTrie::search_word(const char* p_word)
{
    const unsigned char* word = reinterpret_cast<const unsigned char*>(p_word);
    int32_t s = 1;
    for (size_t i = 0; word[i] != 0; ++i) {
        unsigned char c = word[i];
        int64_t t = static_cast<int64_t>(base(s)) + c;
        if (!inRange(t) || check(t) != s)
            return -1;
        int32_t tBase = base(t);
        if (c == kEndMarker)
            return tBase < 0 ? static_cast<int>(t) : -1;
        if (tBase < 0) {
            if (read_tail(-tBase) < 0 || strcmp(m_tmp, p_word + i + 1) != 0)
                return -1;
            return static_cast<int>(t);
        }
        s = static_cast<int32_t>(t);
    }
    return -1;
}

int DoubleArrayTrie::delete_word(const char* p_word)
{
    int t = search_word(p_word);
    if (t < 0)
        return 0;
    w_base(t, 0);
    w_check(t, 0);
    return 1;
}

// ---------------------------------------------------------------------------------------------------
// Matching in text
// ---------------------------------------------------------------------------------------------------

inline size_t DoubleArrayTrie::longestMatch(const unsigned char* text) const
{
    // No bounds checks: every base on the way is in 0 .. m_bcPos, so t (base + byte) and the marker
    // child (base + 2) stay below m_bcPos + kSlack <= m_bcMax, and the nodes above m_bcPos are zero.
    const int32_t* bc = m_bcArray;
    size_t result = 0;
    uint32_t s = 1;
    uint32_t sBase = static_cast<uint32_t>(bc[2]);
    for (size_t i = 0;; ++i) {
        unsigned c = text[i];
        if (c == 0)
            return result;
        uint32_t t = sBase + c;
        if (static_cast<uint32_t>(bc[2 * static_cast<size_t>(t) + 1]) != s)
            return result;
        int32_t tBase = bc[2 * static_cast<size_t>(t)];
        if (tBase < 0) {
            // A marker in the text is not part of any word; a word ending before it is in result.
            if (c == kEndMarker)
                return result;
            // The rest of the only word below: compare the TAIL suffix with the text in place.
            const unsigned char* tail = reinterpret_cast<const unsigned char*>(m_tail);
            size_t p = static_cast<size_t>(-static_cast<int64_t>(tBase));
            size_t end = static_cast<size_t>(m_tailMax);
            for (size_t j = i + 1; p < end; ++p, ++j) {
                unsigned char byte = tail[p];
                if (byte == kEndMarker)
                    return j;
                if (byte != text[j] || byte == 0)
                    return result;
            }
            return result;
        }
        // A word ends at t when t has a child by the marker.
        size_t e = static_cast<size_t>(tBase) + kEndMarker;
        if (static_cast<uint32_t>(bc[2 * e + 1]) == t && bc[2 * e] < 0)
            result = i + 1;
        s = t;
        sBase = static_cast<uint32_t>(tBase);
    }
}

int DoubleArrayTrie::check_match_word(const char* p_word) const
{
    return static_cast<int>(longestMatch(reinterpret_cast<const unsigned char*>(p_word)));
}

bool DoubleArrayTrie::match_word(const char* p_word) const
{
    const unsigned char* text = reinterpret_cast<const unsigned char*>(p_word);
    size_t length = strlen(p_word);
    for (size_t start = 0; start < length; ++start)
        if (longestMatch(text + start) > 0)
            return true;
    return false;
}

void DoubleArrayTrie::filter_word(char* p_word) const
{
    const unsigned char* text = reinterpret_cast<const unsigned char*>(p_word);
    size_t length = strlen(p_word);
    size_t start = 0;
    while (start < length) {
        size_t matched = longestMatch(text + start);
        if (matched > 0) {
            memset(p_word + start, '*', matched);
            start += matched;
        } else {
            ++start;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Dictionary file
// ---------------------------------------------------------------------------------------------------

bool DoubleArrayTrie::export_dict(const char* path)
{
    FILE* fp = fopen(path, "wb");
    if (fp == nullptr) {
        printf("open file %s failed, export falied\n", path);
        return false;
    }
    // The file keeps the first half of the array only: make that half hold every node.
    reserve_bc(2 * (static_cast<int64_t>(m_bcPos) + 1));
    bool ok = fprintf(fp, "%u\n%u\n%u\n%u\n%u\n", static_cast<unsigned>(m_bcPos),
                      static_cast<unsigned>(m_tailPos), static_cast<unsigned>(m_bcMax),
                      static_cast<unsigned>(m_tailMax), static_cast<unsigned>(m_tmpMax)) > 0;
    ok = ok && fwrite(m_bcArray, sizeof(int32_t), static_cast<size_t>(m_bcMax), fp) ==
                   static_cast<size_t>(m_bcMax);
    ok = ok && fwrite(m_tail, 1, static_cast<size_t>(m_tailMax), fp) == static_cast<size_t>(m_tailMax);
    ok = (fclose(fp) == 0) && ok;
    if (!ok)
        printf("open file %s failed, export falied\n", path);
    return ok;
}

bool DoubleArrayTrie::nodesConsistent() const
{
    // Every step leads to node 2 or above, never back to the root or node 0: the root has a positive
    // BASE and no parent, every other node in use a BASE other than 0.
    if (m_bcArray[0] != 0 || m_bcArray[1] != 0 || m_bcArray[2] < 1 || m_bcArray[3] != 0)
        return false;
    for (int64_t n = 2; n <= m_bcPos; ++n) {
        int32_t b = m_bcArray[2 * n];
        int32_t c = m_bcArray[2 * n + 1];
        if (b < -m_tailPos || b > m_bcPos || c < 0 || c > m_bcPos || (c != 0 && b == 0))
            return false;
    }
    // Nothing was ever written above m_bcPos: the integers read after its node are all zero.
    for (int64_t i = 2 * (static_cast<int64_t>(m_bcPos) + 1); i < m_bcMax; ++i)
        if (m_bcArray[i] != 0)
            return false;
    return true;
}

bool DoubleArrayTrie::load_dict(const char* path)
{
    FILE* fp = fopen(path, "rb");
    if (fp == nullptr) {
        printf("open file %s failed, load dict falied\n", path);
        return false;
    }

    // m_bcPos, m_tailPos, m_bcMax, m_tailMax, m_tmpMax
    int32_t header[kHeaderLines];
    char line[kLineBufferSize];
    bool ok = true;
    for (int i = 0; ok && i < kHeaderLines; ++i)
        ok = getline(fp, line, kLineBufferSize) && parseCount(line, &header[i]);

    // Every node up to m_bcPos must be in the saved half, and the file must hold what the header
    // announces before anything is allocated for it.
    if (ok) {
        struct stat info;
        long offset = ftell(fp);
        ok = fstat(fileno(fp), &info) == 0 && S_ISREG(info.st_mode) && offset >= 0 &&
             header[0] >= 1 && header[0] < header[2] / 2 && header[1] >= 1 && header[1] < header[3] &&
             info.st_size - offset >= static_cast<int64_t>(header[2]) * 4 + header[3];
    }

    release();
    if (ok) {
        m_bcPos = header[0];
        m_tailPos = header[1];
        m_bcMax = header[2];
        m_bcArray = allocZeroed<int32_t>(nodeBytes(m_bcMax));
        m_taken = allocZeroed<uint64_t>(bitmapBytes(m_bcMax));
        m_tail = mem_str("TAIL", &m_tailMax, header[3]);
        m_tmp = mem_str("TEMP", &m_tmpMax, kTmpSize);
        ok = fread(m_bcArray, sizeof(int32_t), static_cast<size_t>(m_bcMax), fp) ==
                 static_cast<size_t>(m_bcMax) &&
             fread(m_tail, 1, static_cast<size_t>(m_tailMax), fp) == static_cast<size_t>(m_tailMax) &&
             nodesConsistent();
        for (int32_t n = 0; ok && n <= m_bcPos; ++n)
            if (m_bcArray[2 * static_cast<size_t>(n) + 1] != 0)
                m_taken[n >> 6] |= uint64_t(1) << (n & 63);
        m_firstFree = static_cast<int32_t>(nextFree(2));
        reserve_bc(static_cast<int64_t>(m_bcPos) + kSlack);
    }
    fclose(fp);
    if (!ok) {
        printf("open file %s failed, load dict falied\n", path);
        release();
        initialize();
    }
    return ok;
}
