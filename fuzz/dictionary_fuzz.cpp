// The word dictionary. The input is a mode byte, a text (16-bit length, then the bytes) and the rest.
// Loading: the rest is a dictionary file; a dictionary that loads filters the text, then takes a word
// (the text's first line) and finds it again. Building: the rest holds words, one a line, that are
// inserted; the text must filter the same before and after the dictionary goes through its file.
//
// A new trie allocates its full initial array (tens of megabytes, slow under the sanitizer), so the
// target keeps two tries for the process and empties one by loading the smallest dictionary file, which
// allocates only what the file declares. Every input starts from the same state all the same: a load
// replaces the whole trie.
#include <string.h>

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
    const bool building = input.byte() & 1;
    const std::string text = input.bytes(input.u16()).c_str();
    const std::string rest = input.rest();
    static DoubleArrayTrie* built = new DoubleArrayTrie();
    static DoubleArrayTrie* loaded = new DoubleArrayTrie();
    if (building) {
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
    const std::string path = fuzz::writeFile("words.dic", rest.data(), rest.size());
    if (!trie.load_dict(path.c_str()))
        return 0;
    const std::string masked = filtered(trie, text);
    FUZZ_CHECK(masked.size() == text.size());
    if (masked != text)
        FUZZ_CHECK(trie.match_word(text.c_str()));
    trie.check_match_word(text.c_str());
    insertLine(trie, text.substr(0, text.find('\n')));
    return 0;
}
