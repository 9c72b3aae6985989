#pragma once
// DoubleArrayTrie: a byte-oriented dictionary of words used to find and mask listed words in text.
//
// How it works. The trie is Aoe's double array with a TAIL. The branching part of the trie lives in
// two integer arrays, BASE and CHECK, stored interleaved (node n has BASE at 2n and CHECK at 2n+1).
// From node s, byte c (0..255 as unsigned, no offset) leads to t = BASE(s) + c, and the transition is
// real only when CHECK(t) == s; so a step costs one addition and one comparison, and the children of a
// node sit at fixed offsets from its BASE. Node 1 is the root; CHECK == 0 marks a free node. Once a
// word's path has no more branching, the rest of it is not spelled out node by node: the last node is
// a leaf, marked by a negative BASE, and -BASE is the position in TAIL where the remaining bytes are
// stored, ended by the marker byte 2. Every stored word carries that marker, so a word ends at node s
// when s has a transition by byte 2 (that child is always a leaf).
//
// Inserting a word either adds a child under the node where the walk stops (bc_insert) or, when it
// stops at a leaf whose TAIL suffix differs, turns the shared bytes of the two suffixes into nodes and
// hangs both remainders below them (tail_insert). A new child whose slot BASE(s) + c is taken by a
// child of another node forces one of the two parents to move all its children to a new BASE: the one
// with fewer children moves (change_bc). x_check picks the smallest BASE whose slots are all free.
// Deleting a word frees its leaf; TAIL space is not reclaimed.
//
// Words are NUL-terminated byte strings of bytes 1..254 other than 2, at most kMaxWordLength bytes;
// insert_word refuses anything else. Texts may hold any bytes; a byte 2 in a text is never part of a
// match.
//
// Dictionary file (export_dict / load_dict), a plain byte stream exchanged between programs:
//   five text lines "%u\n": m_bcPos, m_tailPos, m_bcMax, m_tailMax, m_tmpMax;
//   m_bcMax 32-bit little-endian integers: the first half of the interleaved array (nodes 0 .. m_bcMax/2 - 1);
//   m_tailMax bytes of TAIL.
// Only the first half of the array is saved, so export_dict first grows the array until that half
// holds every node. load_dict checks every header value and every node against the sizes it read and
// rejects the file otherwise.
//
// Beside the format: x_check finds the smallest free base from a bitmap of the taken nodes (one bit
// per node, rebuilt on load), 64 bases at a time, and picks the same bases as a plain scan would. The
// array always keeps kSlack zero nodes above m_bcPos and the root keeps a positive BASE, so that the
// scans of texts step without bounds checks; load_dict refuses files that would break either.
//
// Messages (refused words, file errors, TAIL growth) are printed to standard output.
//
// Thread safety: none. One trie is used by one thread at a time; insert_word, search_word and
// delete_word use the scratch buffer m_tmp. Memory comes from the tagged allocator; running out of it
// ends the process.

#include <stddef.h>
#include <stdint.h>

#include "Common/Memory/MemAllocObj.h"

class DoubleArrayTrie : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    // Initial sizes and growth steps of the three buffers.
    static constexpr int32_t kBcInitial = 3072000;  // nodes (8 bytes each)
    static constexpr int32_t kBcGrowth = 10240;     // nodes
    static constexpr int32_t kTailInitial = 102400;  // bytes
    static constexpr int32_t kTailGrowth = 102400;   // bytes
    static constexpr int32_t kTmpSize = 1024;        // bytes
    // Longest word insert_word accepts: its TAIL suffix, the marker and a NUL always fit in TEMP.
    static constexpr int32_t kMaxWordLength = kTmpSize - 2;

    // An empty trie.
    DoubleArrayTrie();
    ~DoubleArrayTrie();
    DoubleArrayTrie(const DoubleArrayTrie&) = delete;
    DoubleArrayTrie& operator=(const DoubleArrayTrie&) = delete;

    // Appends the marker byte 2 to the caller's word in place (the buffer needs room for one more
    // byte), then stores it. Returns 1, also when the word was present; returns 0 with an error line,
    // leaving the trie unchanged, for a word longer than kMaxWordLength or holding a byte 2 or 255.
    int insert_word(char* p_word);
    // p_word must end with the marker, as insert_word leaves it. Returns the node that ends the word,
    // or -1.
    int search_word(const char* p_word);
    // Same argument form. Returns 1 when the word was found and removed, else 0.
    int delete_word(const char* p_word);

    // Length in bytes of the longest stored word that is a prefix of the text; 0 when none.
    int check_match_word(const char* p_word) const;
    // Whether any stored word occurs anywhere in the text (false for the empty text).
    bool match_word(const char* p_word) const;
    // Overwrites every occurrence with '*' bytes in place, greedily: at each position the longest word
    // is masked and the scan resumes after it; positions without a match advance by one byte.
    void filter_word(char* p_word) const;

    // Writes the dictionary file. False, with "open file %s failed, export falied", when the file
    // cannot be opened or written; the trie's contents are unchanged either way.
    bool export_dict(const char* path);
    // Replaces the trie by the dictionary in the file. On a file that cannot be opened: false and the
    // trie unchanged. On a file that is short, malformed or inconsistent: false and an empty trie.
    // Both print "open file %s failed, load dict falied".
    bool load_dict(const char* path);

private:
    void initialize();
    void release();
    // Zero nodes kept above m_bcPos, so that a step from any node reads inside the array.
    static constexpr int32_t kSlack = 256 + 2;

    // Grows the array by one step (kBcGrowth nodes), the new nodes zero.
    void realloc_bc();
    // Grows the array by whole steps until it holds `nodes` nodes, with one reallocation.
    void reserve_bc(int64_t nodes);

    // Guarded reads: 0 for an index below 0 or above m_bcPos.
    int32_t base(int64_t n) const { return inRange(n) ? m_bcArray[2 * n] : 0; }
    int32_t check(int64_t n) const { return inRange(n) ? m_bcArray[2 * n + 1] : 0; }
    bool inRange(int64_t n) const { return n >= 0 && n <= m_bcPos; }
    // Writes that grow the array as needed and raise m_bcPos to n.
    void w_base(int32_t n, int32_t value);
    void w_check(int32_t n, int32_t value);
    // Node n's BASE (and CHECK after it), after growing the array and raising m_bcPos to n.
    int32_t* writableNode(int32_t n);

    // Smallest q >= 1 whose slots q + c are all free, for the codes c of the NUL-terminated list.
    int32_t x_check(const unsigned char* list) const;
    // The child codes 1..254 of s, ascending, NUL-terminated, into list (257 bytes); returns the count.
    int set_list(int32_t s, unsigned char* list) const;
    // Moves every child of s (codes in list) to a new BASE that also leaves room for ch when ch is not
    // 0; returns current, renumbered when it was one of the moved children.
    int32_t change_bc(int32_t current, int32_t s, const unsigned char* list, unsigned char ch);

    // Copies the TAIL suffix at p, then the marker and a NUL, into tmp (size bytes). Returns the bytes
    // before the marker, or -1 (tmp empty) when the suffix does not fit, holds a NUL or runs off the
    // end of TAIL.
    int read_tail(int32_t p, char* tmp, int size) const;
    // The same into m_tmp.
    int read_tail(int32_t p);
    // Stores temp (which ends with the marker) at TAIL position p, growing TAIL as needed; an empty
    // temp stores a lone marker.
    void write_tail(const char* temp, int32_t p);
    // Hangs the rest of a word, b, under s as a leaf by byte b[0] whose TAIL suffix (b + 1) is at tail_pos.
    void separate(int32_t s, const unsigned char* b, int32_t tail_pos);
    // Splits leaf s, whose suffix is a, to also hold b (both end with the marker and differ).
    void tail_insert(int32_t s, const unsigned char* a, const unsigned char* b);
    // Adds a branch for the byte b[0] under s, relocating children when the slot is taken.
    void bc_insert(int32_t s, const unsigned char* b);

    // Length of the longest stored word that prefixes text. Inlined into the scans of the text.
    inline size_t longestMatch(const unsigned char* text) const __attribute__((always_inline));
    // Checks every node read from a file against the header values; false on the first bad one.
    bool nodesConsistent() const;
    // Bit i set when node n + i (n >= 0) is free, from the bitmap; nodes beyond the array are free.
    uint64_t freeWindow(int64_t n) const
    {
        size_t words = (static_cast<size_t>(m_bcMax) + 63) / 64;
        size_t word = static_cast<size_t>(n >> 6);
        unsigned shift = static_cast<unsigned>(n & 63);
        uint64_t low = word < words ? m_taken[word] : 0;
        if (shift == 0)
            return ~low;
        uint64_t high = word + 1 < words ? m_taken[word + 1] : 0;
        return ~((low >> shift) | (high << (64 - shift)));
    }
    // Lowest free node >= n.
    int64_t nextFree(int64_t n) const;

    int32_t* m_bcArray;  // BASE and CHECK interleaved, m_bcMax nodes
    char* m_tail;        // TAIL bytes, m_tailMax of them
    int32_t m_bcPos;     // highest node index ever written
    int32_t m_tailPos;   // first free TAIL position
    int32_t m_bcMax;     // capacity of m_bcArray in nodes, always at least m_bcPos + kSlack
    int32_t m_tailMax;   // capacity of m_tail in bytes
    char* m_tmp;         // TEMP: scratch for one TAIL suffix
    int32_t m_tmpMax;    // size of m_tmp
    // Placement aids kept beside the arrays (not saved): every node in 2 .. m_firstFree - 1 is taken,
    // and bit n of m_taken is set when CHECK(n) != 0, so that x_check tries 64 bases at a time.
    int32_t m_firstFree;
    uint64_t* m_taken;
};
