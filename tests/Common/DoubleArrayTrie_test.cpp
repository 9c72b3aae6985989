/*
 * Tests the double-array trie that finds words in text and masks them. Words pass through helpers
 * that append the trie's marker byte 2 and leave room for it. The trie is checked for exact
 * search, longest-prefix matching, masking with '*', deletion and moving nodes on collisions, and
 * a randomised run compares its answers with a plain sorted set. The saved dictionary (five text
 * header lines, then the node array and the TAIL bytes) is checked for layout and round trips, and
 * damaged files must be refused or handled without reads outside the trie's buffers.
 */
#include "Common/DoubleArrayTrie.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Captured.h"
#include "tests/support/Files.h"

namespace {

using test_support::CapturedStdout;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Each stored word ends with this byte in the trie; texts to match carry no marker.
const char kMarker = '\x02';

// ---------------------------------------------------------------------------------------------------
// Helpers: words go in as plain strings; the marker and the buffer room are handled here.
// ---------------------------------------------------------------------------------------------------

int insert(DoubleArrayTrie& trie, const std::string& word)
{
    std::vector<char> buffer(word.begin(), word.end());
    // insert_word appends the marker in place, so the copy needs room for the marker and a NUL:
    // size + 2 bytes.
    buffer.resize(word.size() + 2, '\0');
    int result = trie.insert_word(buffer.data());
    // Afterwards the buffer must read word + marker, which checks the append.
    EXPECT_EQ(std::string(buffer.data()), word + kMarker);
    return result;
}

int search(DoubleArrayTrie& trie, const std::string& word)
{
    // search_word and delete_word expect the marker already present, unlike insert_word.
    return trie.search_word((word + kMarker).c_str());
}

int erase(DoubleArrayTrie& trie, const std::string& word)
{
    return trie.delete_word((word + kMarker).c_str());
}

std::string filtered(const DoubleArrayTrie& trie, std::string text)
{
    // filter_word rewrites the bytes in place; for an empty string &text[0] points at its
    // terminating NUL.
    trie.filter_word(&text[0]);
    return text;
}

// A dictionary file split into its five header values and the binary part behind them.
struct DictFile {
    // In file order: last node in use, TAIL position, array size in nodes, TAIL size, and a fifth
    // value these tests only copy.
    int64_t header[5];
    // The saved nodes, 8 bytes each (BASE then CHECK as int32 in host byte order), followed by
    // header[3] TAIL bytes.
    std::string body;

    static DictFile parse(const std::string& bytes)
    {
        DictFile file;
        std::istringstream in(bytes);
        for (int64_t& value : file.header)
            in >> value;
        // The extraction leaves the newline after the fifth value unread; get() consumes it so
        // tellg points at the first binary byte.
        in.get();
        file.body = bytes.substr(static_cast<size_t>(in.tellg()));
        return file;
    }
    std::string bytes() const
    {
        std::string text;
        for (int64_t value : header)
            text += std::to_string(value) + "\n";
        return text + body;
    }
    int32_t node(int n, int field) const
    {
        int32_t value;
        // Field 0 is BASE and field 1 is CHECK, 4 bytes apart within the node's 8.
        memcpy(&value, body.data() + 8 * n + 4 * field, 4);
        return value;
    }
    void setNode(int n, int field, int32_t value) { memcpy(&body[8 * n + 4 * field], &value, 4); }
};

const int kBase = 0;
const int kCheck = 1;

// Saves a trie of these words at path.
void saveWords(const std::string& path, std::initializer_list<const char*> words)
{
    DoubleArrayTrie trie;
    for (const char* word : words)
        insert(trie, word);
    ASSERT_TRUE(trie.export_dict(path.c_str()));
}

// An empty dictionary of four nodes and eight TAIL bytes, so that small tries reach the limits of
// the file format quickly.
std::string tinyEmptyDictionary()
{
    // Last node 1, TAIL position 1, an array of 4 nodes of which half (2 nodes, 16 bytes) is
    // saved, and 8 TAIL bytes; node 1 is the root with BASE 1, and TAIL byte 0 holds a marker.
    DictFile file = {{1, 1, 4, 8, 1024}, std::string(4 * 4 + 8, '\0')};
    file.setNode(1, kBase, 1);
    file.body[16] = kMarker;
    return file.bytes();
}

// ---------------------------------------------------------------------------------------------------
// Words and matching
// ---------------------------------------------------------------------------------------------------

TEST(DoubleArrayTrie, InsertAppendsMarkerAndSearchFindsTheWord)
{
    DoubleArrayTrie trie;
    char word[8] = "abc";
    // insert_word returns 1 on success, and also for a word already present.
    EXPECT_EQ(trie.insert_word(word), 1);
    EXPECT_STREQ(word, "abc\x02");
    // search_word returns the word's node number, above 0, or -1.
    EXPECT_GT(trie.search_word(word), 0);
    EXPECT_EQ(trie.search_word("abd\x02"), -1);
    EXPECT_EQ(trie.search_word("ab\x02"), -1);
    EXPECT_EQ(trie.search_word("abcd\x02"), -1);
    // Without its marker the word is not found, since the marker is the last stored byte.
    EXPECT_EQ(trie.search_word("abc"), -1);  // without its marker
    EXPECT_EQ(insert(trie, "abc"), 1);       // present already
    EXPECT_EQ(search(trie, "abc"), trie.search_word(word));
}

TEST(DoubleArrayTrie, LongestPrefixMatch)
{
    DoubleArrayTrie trie;
    insert(trie, "ab");
    insert(trie, "abc");
    insert(trie, "你好");
    EXPECT_GT(search(trie, "ab"), 0);
    EXPECT_GT(search(trie, "abc"), 0);

    // Each row is a text and the length in bytes of the longest stored word it starts with: "你好吗"
    // matches "你好", 6 bytes in UTF-8; "你" alone is only a prefix of a word, so 0; byte 255 stops
    // the match after "ab".
    struct Case {
        const char* text;
        int length;
    } cases[] = {
        {"abcd", 3}, {"abx", 2}, {"abc", 3}, {"ab", 2}, {"a", 0}, {"", 0},
        {"xabc", 0}, {"你好吗", 6}, {"你", 0}, {"ab\xff", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trie.check_match_word(c.text), c.length) << c.text;

    // match_word looks for a stored word starting anywhere: "xxab" has "ab" at 2, "a b x" has
    // none.
    EXPECT_FALSE(trie.match_word(""));
    EXPECT_FALSE(trie.match_word("a b x"));
    EXPECT_TRUE(trie.match_word("xxab"));
    EXPECT_TRUE(trie.match_word("说你好"));
}

TEST(DoubleArrayTrie, FilterMasksGreedilyWithoutOverlap)
{
    DoubleArrayTrie trie;
    for (const char* word : {"abc", "ab", "bcd", "ef", "你好"})
        insert(trie, word);

    // At each position the longest word starting there becomes one '*' per byte, and scanning
    // resumes after it; "你好" becomes six '*'.
    struct Case {
        const char* text;
        const char* masked;
    } cases[] = {
        {"xxabcxx", "xx***xx"},
        {"abcd", "***d"},       // the longest word at 0 wins; bcd overlaps it and stays
        {"abef", "****"},
        {"xbcdx", "x***x"},
        {"aabcab", "a*****"},
        {"aXbc", "aXbc"},
        {"", ""},
        {"说你好吗", "说******吗"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filtered(trie, c.text), c.masked) << c.text;
}

TEST(DoubleArrayTrie, DeleteKeepsWordsSharingThePrefix)
{
    DoubleArrayTrie trie;
    for (const char* word : {"ab", "abc", "abd", "b"})
        insert(trie, word);
    // delete_word returns 1 when the word was there and 0 otherwise, also on a second delete.
    EXPECT_EQ(erase(trie, "abc"), 1);
    EXPECT_EQ(search(trie, "abc"), -1);
    EXPECT_EQ(erase(trie, "abc"), 0);
    EXPECT_EQ(erase(trie, "zz"), 0);
    EXPECT_GT(search(trie, "ab"), 0);
    EXPECT_GT(search(trie, "abd"), 0);
    EXPECT_GT(search(trie, "b"), 0);
    // "abcz" now matches only "ab".
    EXPECT_EQ(trie.check_match_word("abcz"), 2);
    // "ab" is masked, "c" stays, then "abd" is masked.
    EXPECT_EQ(filtered(trie, "abcabd"), "**c***");

    EXPECT_EQ(erase(trie, "ab"), 1);
    // With "ab" and "abc" both gone, "abcz" starts with no stored word, though "abd" still shares
    // the prefix.
    EXPECT_EQ(trie.check_match_word("abcz"), 0);
    EXPECT_GT(search(trie, "abd"), 0);
    insert(trie, "abc");
    // Inserting again into the thinned branch works.
    EXPECT_EQ(trie.check_match_word("abcz"), 3);
}

// A new child whose slot is taken moves the children of one of the two parents. The node numbers
// follow from the placement rule (smallest free base), which every saved file shares.
TEST(DoubleArrayTrie, CollisionRelocatesTheParentWithFewerChildren)
{
    struct Case {
        const char* what;
        std::vector<std::string> words;            // inserted in this order
        std::vector<std::pair<std::string, int>> nodes;  // afterwards
    } cases[] = {
        // "ab", "ac": node 98 ('a') gets base 1, children at 99 and 100. The root's slot for 'b' is
        // 99; the root would need two slots, 98 has two children: 98's children move to base 3.
        {"the other parent moves", {"ab", "ac", "b"}, {{"b", 99}, {"ab", 101}, {"ac", 102}}},
        // Node 98 has three children at 99..101: the root (one child, plus the new one) moves to
        // base 5, 'a' becomes 102 and 'b' lands on 103; 98's children stay.
        {"the inserting node moves", {"ab", "ac", "ad", "b"},
         {{"b", 103}, {"ab", 99}, {"ac", 100}, {"ad", 101}}},
        // Node 102 ('e', base 1) wants its child 'e' at 102, which is itself: its parent, the root,
        // moves to base 2, renumbering 102 to 103 while the insertion is under way.
        {"the inserting node is one of the moved children", {"ece", "eba", "eeeaea"},
         {{"ece", 100}, {"eba", 99}, {"eeeaea", 102}}},
    };
    for (const Case& c : cases) {
        DoubleArrayTrie trie;
        for (const std::string& word : c.words)
            insert(trie, word);
        for (const auto& node : c.nodes)
            EXPECT_EQ(search(trie, node.first), node.second) << c.what << ": " << node.first;
        // After every move each word must still match, whatever its node number.
        for (const std::string& word : c.words)
            EXPECT_EQ(trie.check_match_word((word + "x").c_str()), static_cast<int>(word.size())) << c.what;
    }
}

TEST(DoubleArrayTrie, MarkerByteInTextIsNeverPartOfAMatch)
{
    DoubleArrayTrie trie;
    insert(trie, "ab");
    // The empty word is stored as the marker alone.
    insert(trie, "");  // the empty word is stored but matches no text
    EXPECT_GT(search(trie, ""), 0);
    // A marker byte in text ends a match like any byte without a child: "ab\x02z" matches only
    // "ab", and the stored empty word gives no match for "\x02".
    EXPECT_EQ(trie.check_match_word("ab\x02z"), 2);
    EXPECT_EQ(trie.check_match_word("\x02"), 0);
    // The markers stay as they are while the "ab" between them is masked.
    EXPECT_EQ(filtered(trie, "\x02" "ab\x02"), "\x02**\x02");
    EXPECT_FALSE(trie.match_word("\x02\x02 a"));
}

TEST(DoubleArrayTrie, RefusesWordsItCannotStore)
{
    DoubleArrayTrie trie;
    // The longest word allowed, kMaxWordLength bytes; the first refused case's message shows this
    // is 1022.
    std::string longest(DoubleArrayTrie::kMaxWordLength, 'q');
    // Words one byte too long, and words holding byte 255 or the marker byte, are refused with a
    // message naming the length or the byte and its position.
    struct Case {
        std::string word;
        const char* message;
    } cases[] = {
        {std::string(DoubleArrayTrie::kMaxWordLength + 1, 'q'), "1023 bytes, the longest word is 1022"},
        {"ab\xff", "byte 255 at 2"},
        {"a\x02" "b", "byte 2 at 1"},
    };
    for (const Case& c : cases) {
        CapturedStdout output;
        // A refused insert returns 0 and stores nothing.
        EXPECT_EQ(insert(trie, c.word), 0);
        EXPECT_NE(output.take().find(c.message), std::string::npos) << c.message;
        EXPECT_EQ(search(trie, c.word), -1);
    }
    EXPECT_EQ(trie.check_match_word("ab\xff"), 0);

    EXPECT_EQ(insert(trie, longest), 1);
    EXPECT_GT(search(trie, longest), 0);
    EXPECT_EQ(trie.check_match_word((longest + "zz").c_str()), DoubleArrayTrie::kMaxWordLength);
    // A word sharing its first 600 bytes with the long word splits that word's TAIL suffix into
    // nodes; both words must still be found.
    insert(trie, longest.substr(0, 600) + "x");  // splits the long TAIL suffix
    EXPECT_GT(search(trie, longest), 0);
    // 600 shared bytes plus "x" gives 601.
    EXPECT_EQ(trie.check_match_word((longest.substr(0, 600) + "xy").c_str()), 601);
}

// ---------------------------------------------------------------------------------------------------
// Randomised check against a plain set
// ---------------------------------------------------------------------------------------------------

class Reference {
public:
    // std::less<> lets lower_bound take a string_view without building a string.
    std::set<std::string, std::less<>> words;

    // Grows the prefix one byte at a time; lower_bound finds the first word not below it, and if
    // that word does not start with the prefix no longer prefix can match, so the loop stops. With
    // {"ab", "abc"} and "abx": length 2 finds "ab" (best 2), length 3 finds no word starting
    // "abx", giving 2.
    size_t longestMatch(std::string_view text, size_t at) const
    {
        size_t best = 0;
        for (size_t length = 1; at + length <= text.size(); ++length) {
            std::string_view prefix = text.substr(at, length);
            auto next = words.lower_bound(prefix);
            if (next == words.end() || std::string_view(*next).substr(0, length) != prefix)
                break;
            if (*next == prefix)
                best = length;
        }
        return best;
    }
    // The same greedy rule as the trie: mask the longest word at each position, then jump past it.
    std::string filter(std::string text) const
    {
        for (size_t at = 0; at < text.size();) {
            size_t length = longestMatch(text, at);
            if (length > 0) {
                text.replace(at, length, length, '*');
                at += length;
            } else {
                ++at;
            }
        }
        return text;
    }
    // True as soon as any position starts a stored word.
    bool matches(const std::string& text) const
    {
        for (size_t at = 0; at < text.size(); ++at)
            if (longestMatch(text, at) > 0)
                return true;
        return false;
    }
};

class WordMaker {
public:
    explicit WordMaker(uint32_t seed) : m_random(seed) {}

    // Few letters (deep shared prefixes), any byte 1..254 but 2 (wide nodes, relocations),
    // Chinese in UTF-8, and now and then a long word.
    std::string word()
    {
        std::string word;
        // Four words in ten use the letters a to e only, three use arbitrary bytes, two use
        // Chinese characters, and one is 30 bytes up to kMaxWordLength long.
        switch (pick(0, 9)) {
        case 0: case 1: case 2: case 3:
            for (int i = pick(1, 6); i > 0; --i)
                word += static_cast<char>('a' + pick(0, 4));
            break;
        case 4: case 5: case 6:
            for (int i = pick(1, 10); i > 0; --i)
                word += anyWordByte();
            break;
        case 7: case 8:
            for (int i = pick(1, 4); i > 0; --i)
                word += chinese();
            break;
        default:
            for (int i = pick(30, DoubleArrayTrie::kMaxWordLength); i > 0; --i)
                word += anyWordByte();
            break;
        }
        return word;
    }
    // Text around the words: pieces of them, whole ones, and stray bytes including 2 and 255.
    std::string text(const std::vector<std::string>& words)
    {
        std::string text;
        for (int n = pick(1, 12); n > 0; --n) {
            // With no words yet only stray bytes and fresh words are possible, since the other
            // kinds index into words.
            int kind = words.empty() ? pick(2, 3) : pick(0, 3);
            if (kind == 0) {
                text += words[pick(0, static_cast<int>(words.size()) - 1)];
            } else if (kind == 1) {
                const std::string& w = words[pick(0, static_cast<int>(words.size()) - 1)];
                // A prefix of 0 bytes up to the whole word, so texts hold both partial and whole
                // matches.
                text += w.substr(0, pick(0, static_cast<int>(w.size())));
            } else if (kind == 2) {
                // Stray bytes cover 1 to 255, including the marker 2 and 255, which words never
                // contain.
                text += static_cast<char>(pick(1, 255));
            } else {
                text += word();
            }
        }
        return text;
    }
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

private:
    char anyWordByte()
    {
        int byte = pick(1, 253);
        // Maps 1..253 onto 1 and 3..254, so the marker 2 and 255 never appear and every word can
        // be stored.
        return static_cast<char>(byte >= 2 ? byte + 1 : byte);
    }
    // A character of U+4E00 .. U+4E7F in UTF-8: a small block, so words share their leading bytes.
    std::string chinese()
    {
        // Lead byte E4, second byte B8 or B9, third 80 to BF: 128 characters in all.
        const char bytes[] = {'\xE4', static_cast<char>(0xB8 + pick(0, 1)), static_cast<char>(0x80 + pick(0, 63))};
        return std::string(bytes, sizeof bytes);
    }
    std::mt19937 m_random;
};

// Every answer of the trie against the reference: words present and absent, and text matching.
void expectSameAnswers(DoubleArrayTrie& trie, const Reference& reference, const std::vector<std::string>& absent,
                       WordMaker& maker, int texts)
{
    for (const std::string& word : reference.words)
        ASSERT_GT(search(trie, word), 0) << word;
    for (const std::string& word : absent) {
        // tried also holds words stored again after a delete; only those not in the set must be
        // absent.
        if (reference.words.count(word) == 0) {
            ASSERT_EQ(search(trie, word), -1) << word;
        }
    }
    std::vector<std::string> words(reference.words.begin(), reference.words.end());
    for (int i = 0; i < texts; ++i) {
        std::string text = maker.text(words);
        // Three answers per random text: the match length at position 0, whether any match exists,
        // and the masked text.
        ASSERT_EQ(trie.check_match_word(text.c_str()), static_cast<int>(reference.longestMatch(text, 0))) << text;
        ASSERT_EQ(trie.match_word(text.c_str()), reference.matches(text)) << text;
        ASSERT_EQ(filtered(trie, text), reference.filter(text)) << text;
    }
}

TEST(DoubleArrayTrie, RandomInsertAndDeleteAgreeWithASet)
{
    DoubleArrayTrie trie;
    Reference reference;
    WordMaker maker(20240611);
    std::vector<std::string> tried;
    for (int op = 1; op <= 12000; ++op) {
        // About 65% inserts; an empty set always gets an insert.
        if (maker.pick(0, 99) < 65 || reference.words.empty()) {
            std::string word = maker.word();
            tried.push_back(word);
            // insert returns 1 even for a word already stored, as the set's insert leaves it
            // unchanged.
            ASSERT_EQ(insert(trie, word), 1);
            reference.words.insert(word);
        } else {
            // Mostly stored words, sometimes words never stored.
            std::string word = maker.pick(0, 3) > 0 ? tried[maker.pick(0, static_cast<int>(tried.size()) - 1)]
                                                    : maker.word();
            // set::erase returns 1 or 0, the same values delete_word must give.
            ASSERT_EQ(erase(trie, word), static_cast<int>(reference.words.erase(word))) << word;
        }
        // Full checks every 3000 operations catch a fault near where it arose.
        if (op % 3000 == 0)
            expectSameAnswers(trie, reference, tried, maker, 200);
    }
    expectSameAnswers(trie, reference, tried, maker, 1000);

    // The saved dictionary gives the same answers and keeps growing the same way.
    TempDir dir;
    ASSERT_TRUE(trie.export_dict((dir / "random.dict").c_str()));
    DoubleArrayTrie loaded;
    ASSERT_TRUE(loaded.load_dict((dir / "random.dict").c_str()));
    expectSameAnswers(loaded, reference, tried, maker, 500);
    // The loaded trie and the original must place each new word on the same node, so loading
    // restores every array value placement depends on.
    for (int i = 0; i < 500; ++i) {
        std::string word = maker.word();
        insert(trie, word);
        insert(loaded, word);
        EXPECT_EQ(search(loaded, word), search(trie, word));
    }
}

// ---------------------------------------------------------------------------------------------------
// Dictionary file
// ---------------------------------------------------------------------------------------------------

TEST(DoubleArrayTrie, FileLayout)
{
    TempDir dir;
    DoubleArrayTrie trie;
    // Nodes follow child = BASE + byte: root 1 with BASE 1 puts 'a' (97) at 98, and 98 with BASE 1
    // puts 'b' at 99 and 'c' at 100.
    insert(trie, "ab");
    insert(trie, "ac");
    ASSERT_TRUE(trie.export_dict((dir / "ab.dict").c_str()));

    std::string bytes = readFile(dir / "ab.dict");
    // Last node 100, TAIL position 4, array size 3072000, TAIL size 102400, then 1024.
    std::string header = "100\n4\n3072000\n102400\n1024\n";
    ASSERT_EQ(bytes.substr(0, header.size()), header);
    // Only half the array is saved: 3072000 * 4 bytes is 1536000 nodes of 8 bytes.
    ASSERT_EQ(bytes.size(), header.size() + 3072000 * 4 + 102400);
    DictFile file = DictFile::parse(bytes);
    EXPECT_EQ(file.node(1, kBase), 1);
    // CHECK holds the parent: 0 for the root, 1 for 'a', 98 for both leaves.
    EXPECT_EQ(file.node(1, kCheck), 0);
    EXPECT_EQ(file.node(98, kBase), 1);
    EXPECT_EQ(file.node(98, kCheck), 1);
    // A negative BASE marks a leaf whose remaining bytes sit at TAIL offset -BASE: offsets 1 and
    // 3, each only a marker since both words end at their leaf.
    EXPECT_EQ(file.node(99, kBase), -1);
    EXPECT_EQ(file.node(99, kCheck), 98);
    EXPECT_EQ(file.node(100, kBase), -3);
    EXPECT_EQ(file.node(100, kCheck), 98);
    // TAIL starts right after the saved array; its first free byte, at TAIL position 4, is 0.
    EXPECT_EQ(file.body.substr(3072000 * 4, 5), std::string("\x02\x02\x02\x02\x00", 5));
}

TEST(DoubleArrayTrie, LoadReplacesTheWords)
{
    TempDir dir;
    saveWords(dir / "words.dict", {"ab", "abc", "你好", "b"});

    DoubleArrayTrie trie;
    // A word inserted before loading must be gone afterwards: loading replaces the words.
    insert(trie, "zzz");
    ASSERT_TRUE(trie.load_dict((dir / "words.dict").c_str()));
    EXPECT_EQ(search(trie, "zzz"), -1);
    for (const char* word : {"ab", "abc", "你好", "b"})
        EXPECT_GT(search(trie, word), 0) << word;
    // "b" is itself a stored word, so the final b is masked too: seven '*' after the d.
    EXPECT_EQ(filtered(trie, "xabcd你好b"), "x***d*******");

    // The same file again from the loaded trie: the same arrays.
    ASSERT_TRUE(trie.export_dict((dir / "again.dict").c_str()));
    // Exporting a loaded trie reproduces the loaded file byte for byte.
    EXPECT_EQ(readFile(dir / "again.dict"), readFile(dir / "words.dict"));
}

TEST(DoubleArrayTrie, ExportGrowsTheArraySoTheSavedHalfHoldsEveryNode)
{
    TempDir dir;
    writeFile(dir / "tiny.dict", tinyEmptyDictionary());
    DoubleArrayTrie trie;
    ASSERT_TRUE(trie.load_dict((dir / "tiny.dict").c_str()));

    // Loading grows the array to 4 + 10240 nodes; fill past half of that, below the end.
    WordMaker maker(7);
    std::vector<std::string> words;
    DictFile file;
    // Adds words 100 at a time until an export shows an array size other than 10244.
    do {
        for (int i = 0; i < 100; ++i) {
            words.push_back(maker.word());
            insert(trie, words.back());
        }
        ASSERT_TRUE(trie.export_dict((dir / "grown.dict").c_str()));
        file = DictFile::parse(readFile(dir / "grown.dict"));
    } while (file.header[2] == 10244);
    // Inserting grows the array only once a node comes within one step (256 + 2 nodes) of its end:
    // this growth is export's.
    EXPECT_LT(file.header[0], 10244 - 258);
    // The last node in use has passed half the array, which would leave it outside the saved half
    // unless export grows the array.
    EXPECT_GE(file.header[0], 10244 / 2);
    // Export's growth adds 10240 nodes.
    EXPECT_EQ(file.header[2], 10244 + 10240);
    // The body holds header[2] * 4 array bytes plus the TAIL.
    EXPECT_EQ(file.body.size(), static_cast<size_t>(file.header[2] * 4 + file.header[3]));

    DoubleArrayTrie loaded;
    ASSERT_TRUE(loaded.load_dict((dir / "grown.dict").c_str()));
    for (const std::string& word : words)
        ASSERT_GT(search(loaded, word), 0) << word;
}

TEST(DoubleArrayTrie, LoadOfAMissingFileLeavesTheTrie)
{
    TempDir dir;
    DoubleArrayTrie trie;
    insert(trie, "abc");
    {
        CapturedStdout output;
        EXPECT_FALSE(trie.load_dict((dir / "none.dict").c_str()));
        // A missing file prints the open failure and keeps the trie's words.
        EXPECT_EQ(output.take(), "open file " + dir / "none.dict" + " failed, load dict falied\n");
    }
    EXPECT_GT(search(trie, "abc"), 0);

    CapturedStdout output;
    // A path through a missing directory cannot be created, and export reports it.
    EXPECT_FALSE(trie.export_dict((dir / "no/such/dir.dict").c_str()));
    EXPECT_EQ(output.take(), "open file " + dir / "no/such/dir.dict" + " failed, export falied\n");
}

// Fails with the message and an empty trie that still works.
void expectRejected(const std::string& path, const std::string& what)
{
    DoubleArrayTrie trie;
    // "abc" is inserted first to show that a rejected file, unlike a missing one, leaves the trie
    // empty.
    insert(trie, "abc");
    CapturedStdout captured;
    bool loaded = trie.load_dict(path.c_str());
    std::string output = captured.take();
    EXPECT_FALSE(loaded) << what;
    EXPECT_NE(output.find("open file " + path + " failed, load dict falied\n"), std::string::npos) << what;
    EXPECT_EQ(search(trie, "abc"), -1) << what;
    EXPECT_FALSE(trie.match_word("xabcx")) << what;
    // The emptied trie must still accept and mask new words.
    insert(trie, "xy");
    EXPECT_EQ(filtered(trie, "axyb"), "a**b") << what;
}

TEST(DoubleArrayTrie, HostileFilesFailCleanly)
{
    TempDir dir;
    saveWords(dir / "valid.dict", {"ab", "ac", "b", "你好"});
    const DictFile valid = DictFile::parse(readFile(dir / "valid.dict"));
    // The last node in use and the TAIL position, used to build values just out of range.
    const int32_t bcPos = static_cast<int32_t>(valid.header[0]);
    const int32_t tailPos = static_cast<int32_t>(valid.header[1]);
    const std::string text = valid.bytes();
    // The text header alone: the bytes before the binary part.
    const std::string header = text.substr(0, text.size() - valid.body.size());

    auto withHeader = [&](int line, int64_t value) {
        DictFile file = valid;
        file.header[line] = value;
        return file.bytes();
    };
    auto withNode = [&](int n, int field, int32_t value) {
        DictFile file = valid;
        file.setNode(n, field, value);
        return file.bytes();
    };
    // Each case damages one thing: the header's syntax or values, the file length against the
    // sizes announced, the root, node 0, a BASE or CHECK outside the ranges set by the last node
    // and the TAIL position, or a node above the last in use.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"header cut short", "100\n4\n3072000\n"},
        {"header without its last newline", header.substr(0, header.size() - 1)},
        {"letters in the header", "100\nabc\n3072000\n102400\n1024\n" + valid.body},
        {"negative value", withHeader(0, -1)},
        {"value beyond 32 bits", withHeader(3, 5000000000)},
        {"header line longer than the line buffer", std::string(2000, '1') + "\n" + text},
        {"byte 0xFF in the header", "100\n4\xff\n3072000\n102400\n1024\n" + valid.body},
        {"array part short", text.substr(0, header.size() + 1000)},
        {"TAIL one byte short", text.substr(0, text.size() - 1)},
        {"array size larger than the file", withHeader(2, 2000000000)},
        {"TAIL size larger than the file", withHeader(3, 2000000000)},
        {"last node beyond the saved half", withHeader(0, valid.header[2] / 2)},
        {"last node zero", withHeader(0, 0)},
        {"TAIL position at the end of TAIL", withHeader(1, valid.header[3])},
        {"TAIL position zero", withHeader(1, 0)},
        {"root without a base", withNode(1, kBase, 0)},
        {"root with a parent", withNode(1, kCheck, 98)},
        {"node 0 in use", withNode(0, kCheck, 1)},
        {"node in use with BASE 0", withNode(98, kBase, 0)},
        {"BASE beyond the last node", withNode(98, kBase, bcPos + 1)},
        {"BASE beyond the TAIL position", withNode(99, kBase, -tailPos - 1)},
        {"most negative BASE", withNode(99, kBase, INT32_MIN)},
        {"CHECK beyond the last node", withNode(99, kCheck, bcPos + 1)},
        {"negative CHECK", withNode(5000, kCheck, -7)},
        {"a node above the last in use", withNode(bcPos + 1, kCheck, 1)},
        {"garbage in a node far above the last", withNode(1000000, kBase, INT32_MAX)},
    };
    for (const Case& c : cases) {
        std::string path = dir / "hostile.dict";
        writeFile(path, c.bytes);
        expectRejected(path, c.what);
    }
    // A directory opens but cannot be read as a dictionary.
    expectRejected(dir.path(), "a directory");
}

// TAIL is not checked on load: a damaged suffix is never read past its buffers, never matches, and
// a word that would split it is refused.
TEST(DoubleArrayTrie, DamagedTailSuffixes)
{
    TempDir dir;
    saveWords(dir / "valid.dict", {"你好吗"});  // the root's child 0xE4 is a leaf: TAIL holds the rest
    const DictFile valid = DictFile::parse(readFile(dir / "valid.dict"));
    // Node 1 + 0xE4 is the root's child for the lead byte (root BASE 1); its BASE is minus the
    // suffix's TAIL offset, and TAIL starts header[2] * 4 bytes into the body, so suffix is the
    // suffix's offset in the body.
    const size_t suffix = static_cast<size_t>(valid.header[2] * 4 - valid.node(1 + 0xE4, kBase));

    DictFile withNul = valid;
    // Two bytes into the suffix.
    withNul.body[suffix + 2] = '\0';
    DictFile unterminated = valid;
    // From the suffix to the end of the file every byte becomes 'z', so no marker ends the suffix
    // before TAIL ends.
    std::fill(unterminated.body.begin() + static_cast<std::ptrdiff_t>(suffix), unterminated.body.end(), 'z');
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;  // as long as the damaged suffix reaches
    } cases[] = {
        {"NUL inside a suffix", withNul.bytes(), "你好吗"},
        {"suffix without a marker up to the end of TAIL", unterminated.bytes(), "\xE4" + std::string(200000, 'z')},
    };
    for (const Case& c : cases) {
        writeFile(dir / "damaged.dict", c.bytes);
        DoubleArrayTrie trie;
        ASSERT_TRUE(trie.load_dict((dir / "damaged.dict").c_str())) << c.what;
        EXPECT_EQ(search(trie, "你好吗"), -1) << c.what;
        EXPECT_EQ(trie.check_match_word(c.text.c_str()), 0) << c.what;
        EXPECT_FALSE(trie.match_word(c.text.c_str())) << c.what;
        EXPECT_EQ(filtered(trie, c.text), c.text) << c.what;
        CapturedStdout output;
        // "你们" shares the lead byte with the damaged word, so inserting it would split the damaged
        // suffix; that insert is refused with a message.
        EXPECT_EQ(insert(trie, "你们"), 0) << c.what;
        EXPECT_NE(output.take().find("the TAIL suffix at"), std::string::npos) << c.what;
        // Words in other branches still go in and match.
        EXPECT_EQ(insert(trie, "abc"), 1) << c.what;
        EXPECT_EQ(trie.check_match_word("abcd"), 3) << c.what;
    }
}

// Loads whatever the file holds; when the load succeeds every operation must stay within its buffers.
void exercise(const std::string& path, WordMaker& maker)
{
    DoubleArrayTrie trie;
    CapturedStdout output;
    // Results are not checked here; every operation only has to finish within the trie's buffers.
    if (trie.load_dict(path.c_str())) {
        std::vector<std::string> words;
        for (int i = 0; i < 20; ++i) {
            words.push_back(maker.word());
            insert(trie, words.back());
            search(trie, words.back());
            filtered(trie, maker.text(words));
            trie.match_word(maker.text(words).c_str());
            if (i % 3 == 0)
                erase(trie, words[maker.pick(0, i)]);
        }
        // Exporting over the input sends the damaged state through export as well.
        trie.export_dict(path.c_str());
    } else {
        // A refused file leaves an empty trie.
        EXPECT_EQ(search(trie, "ab"), -1);
    }
}

TEST(DoubleArrayTrie, RandomAndDamagedFilesNeverCrash)
{
    TempDir dir;
    std::string path = dir / "fuzz.dict";
    WordMaker maker(99);

    // A small valid dictionary to damage.
    writeFile(path, tinyEmptyDictionary());
    DoubleArrayTrie small;
    ASSERT_TRUE(small.load_dict(path.c_str()));
    for (int i = 0; i < 300; ++i)
        insert(small, maker.word());
    ASSERT_TRUE(small.export_dict(path.c_str()));
    const DictFile valid = DictFile::parse(readFile(path));
    // Nodes 0 through the last in use.
    const int nodes = static_cast<int>(valid.header[0]) + 1;

    for (int round = 0; round < 30; ++round) {
        // Random bytes, alone or behind a plausible header.
        std::string noise;
        for (int n = maker.pick(0, 300); n > 0; --n)
            noise += static_cast<char>(maker.pick(0, 255));
        // Even rounds give the noise a header of small values that could be valid; odd rounds use
        // the noise alone.
        writeFile(path, round % 2 ? noise : "4\n2\n8\n16\n1024\n" + noise);
        exercise(path, maker);

        // A valid file with some nodes given random values, most of them within range.
        DictFile damaged = valid;
        for (int n = maker.pick(1, 8); n > 0; --n) {
            int node = maker.pick(0, nodes - 1);
            // Three values in four lie between minus the TAIL position and the last node, the
            // range a BASE or CHECK can take; the rest are any 32-bit value.
            int32_t value = maker.pick(0, 3) ? maker.pick(-static_cast<int>(valid.header[1]), nodes - 1)
                                             : static_cast<int32_t>(maker.pick(INT32_MIN, INT32_MAX));
            damaged.setNode(node, maker.pick(0, 1), value);
        }
        // And TAIL bytes overwritten, markers gone.
        for (int n = maker.pick(0, 20); n > 0; --n)
            damaged.body[valid.header[2] * 4 + maker.pick(0, static_cast<int>(valid.header[1]))] = 'z';
        writeFile(path, damaged.bytes());
        exercise(path, maker);
    }
}

}  // namespace
