// The word dictionary. The input is a mode byte, a text (16-bit length, then the bytes) and the rest.
//   0  Loading: the rest is a dictionary file; a dictionary that loads filters the text, then takes a
//      word (the text's first line), finds it and deletes it again.
//   1  Building: the rest holds words, one a line, that are inserted; the text must filter the same
//      before and after the dictionary goes through its file.
//   2  Loading a file made from the rest: small sizes, then every node as a kind (free, inner, leaf)
//      with values inside the sizes, then the TAIL. Most such files pass the load's checks, so their
//      odd shapes reach the filter and insert, where raw bytes mostly stop at the checks.
//
// A new trie allocates its full initial array (tens of megabytes, slow under the sanitizer), so the
// target keeps two tries for the process and empties one by loading the smallest dictionary file, which
// allocates only what the file declares. Every input starts from the same state all the same: a load
// replaces the whole trie.
#include <string.h>

#include <vector>

#include "Common/DoubleArrayTrie.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The text with every stored word masked.
std::string filtered(const DoubleArrayTrie& trie, const std::string& text)
{
    std::string copy = text;
    trie.filter_word(&copy[0]);
    return copy.c_str();
}

// The dictionary of no word: the root alone (BASE 1), the nodes after it zero, a TAIL of one marker.
const std::string& emptyDictionary()
{
    static const std::string path = [] {
        const int32_t nodes = 301;
        std::string file = "1\n1\n" + std::to_string(2 * nodes) + "\n17\n1024\n";
        std::string array(static_cast<size_t>(2 * nodes) * 4, '\0');
        array[8] = 1;  // BASE of node 1
        std::string tail(17, '\0');
        tail[0] = 2;
        file += array + tail;
        return fuzz::writeFile("empty.dic", file.data(), file.size());
    }();
    return path;
}

// A dictionary file whose values mostly lie inside its own sizes, drawn from the input.
std::string shapedDictionary(fuzz::Input& input)
{
    const int32_t nodes = 2 + input.below(200);  // m_bcPos
    const int32_t tailPos = 1 + input.below(200);
    const int32_t tailMax = tailPos + 1 + input.below(16);
    std::string file = std::to_string(nodes) + "\n" + std::to_string(tailPos) + "\n" +
                       std::to_string(2 * (nodes + 1)) + "\n" + std::to_string(tailMax) + "\n1024\n";
    std::vector<int32_t> array(2 * static_cast<size_t>(nodes + 1), 0);
    array[2] = 1 + static_cast<int32_t>(input.below(static_cast<uint32_t>(nodes)));  // BASE of the root
    for (int32_t n = 2; n <= nodes; ++n) {
        const uint8_t kind = input.byte() % 3;
        if (kind == 1) {
            array[2 * n] = 1 + static_cast<int32_t>(input.below(static_cast<uint32_t>(nodes)));
            array[2 * n + 1] = 1 + static_cast<int32_t>(input.below(static_cast<uint32_t>(nodes)));
        } else if (kind == 2) {
            array[2 * n] = -1 - static_cast<int32_t>(input.below(static_cast<uint32_t>(tailPos)));
            array[2 * n + 1] = 1 + static_cast<int32_t>(input.below(static_cast<uint32_t>(nodes)));
        }
    }
    file.append(reinterpret_cast<const char*>(array.data()), array.size() * sizeof(int32_t));
    std::string tail = input.bytes(static_cast<size_t>(tailMax));
    tail.resize(static_cast<size_t>(tailMax), 2);
    return file + tail;
}

void insertLine(DoubleArrayTrie& trie, const std::string& line)
{
    std::string word = line + '\0';  // room for the marker insert_word appends
    if (trie.insert_word(&word[0]) == 1)
        FUZZ_CHECK(trie.search_word(word.c_str()) > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::startRuntime();
    fuzz::Input input(data, size);
    const uint8_t mode = input.byte() % 3;
    const std::string text = input.bytes(input.u16()).c_str();
    const std::string rest = input.rest();
    static DoubleArrayTrie* built = new DoubleArrayTrie();
    static DoubleArrayTrie* loaded = new DoubleArrayTrie();
    if (mode == 1) {
        DoubleArrayTrie& trie = *built;
        FUZZ_CHECK(trie.load_dict(emptyDictionary().c_str()));
        size_t start = 0;
        while (start < rest.size()) {
            size_t end = rest.find('\n', start);
            if (end == std::string::npos)
                end = rest.size();
            insertLine(trie, rest.substr(start, end - start).c_str());
            start = end + 1;
        }
        const std::string before = filtered(trie, text);
        const std::string path = fuzz::workFolder() + "/words.dic";
        FUZZ_CHECK(trie.export_dict(path.c_str()));
        FUZZ_CHECK(loaded->load_dict(path.c_str()));
        FUZZ_CHECK(filtered(*loaded, text) == before);
        return 0;
    }
    DoubleArrayTrie& trie = *loaded;
    fuzz::Input shape(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    const std::string file = mode == 2 ? shapedDictionary(shape) : rest;
    const std::string path = fuzz::writeFile("words.dic", file.data(), file.size());
    if (!trie.load_dict(path.c_str()))
        return 0;
    const std::string masked = filtered(trie, text);
    FUZZ_CHECK(masked.size() == text.size());
    if (masked != text)
        FUZZ_CHECK(trie.match_word(text.c_str()));
    trie.check_match_word(text.c_str());
    const std::string word = text.substr(0, text.find('\n'));
    insertLine(trie, word);
    std::string marked = word + '\x02';
    if (trie.search_word(marked.c_str()) > 0)
        FUZZ_CHECK(trie.delete_word(marked.c_str()) == 1);
    return 0;
}
