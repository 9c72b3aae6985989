// The word dictionary (DoubleArrayTrie) against two baselines doing the same masking:
//   darts  Debian's darts 0.32, a static double array built from the sorted word list; at every
//          position the longest word is found with commonPrefixSearch and masked the same way;
//   set    a std::unordered_set of the words, probing every length from the longest word down at
//          every position.
//
// Data, from a fixed seed: dictionaries of 10,000 and 50,000 words (half lowercase ASCII words of 4 to
// 10 letters, half Chinese words of 2 to 4 characters in UTF-8, drawn from a pool of 3,000 characters),
// and for each a chat text of 200,000 lines averaging about 67 bytes (13 MB) in which one line in ten
// holds a listed word. Lines are filtered and matched one at a time, as chat messages are.
//
// Each measurement runs in its own child process (this program with --child), so that the heaps and
// the resident memory of one structure do not disturb the next. Per round the three run one after
// another, in reverse order every other round; the table shows medians over the rounds, and the
// ratio columns the median of the per-round ratios, oriented so that above 1 means the trie is
// better (faster, smaller). The masked texts of the three must be byte-identical: the first round
// compares them byte for byte, every run compares a hash, and the run stops on any difference.
//
// Figures: insertion time (building from the word list), dictionary file size (trie: export_dict,
// darts: its array file, set: the word list), load time (a fresh structure from that file; for the
// trie construction included), filter_word and match_word throughput in MB/s of text, and the
// resident memory the built structure added to the process.
//
// Usage: trie_bench [--rounds N] [--sizes 10000,50000] [--dir DIR]
// With --dir the data files, dictionaries and masked texts are written to DIR and kept there, so that
// one measurement can be repeated under a profiler:
//   trie_bench --child trie DIR/10000.words DIR/10000.text DIR/10000.trie.dict -

#include <darts.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Common/DoubleArrayTrie.h"

namespace {

const char* const kImplementations[] = {"trie", "darts", "set"};
const int kLines = 200000;
const uint32_t kSeed = 20240611;

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long residentKb()
{
    FILE* fp = fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (fp != nullptr && fgets(line, sizeof line, fp) != nullptr)
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    if (fp != nullptr)
        fclose(fp);
    return kb;
}

std::string readFile(const std::string& path)
{
    std::string bytes;
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return bytes;
    char chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, fp)) > 0)
        bytes.append(chunk, got);
    fclose(fp);
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr || fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size()) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    fclose(fp);
}

long fileSize(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

uint64_t fnv1a(const std::string& bytes)
{
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// ---------------------------------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------------------------------

class DataMaker {
public:
    DataMaker() : m_random(kSeed)
    {
        std::unordered_set<unsigned> chosen;
        while (m_hanzi.size() < 3000) {
            unsigned code = static_cast<unsigned>(pick(0x4E00, 0x9FA5));
            if (chosen.insert(code).second)
                m_hanzi.push_back(utf8(code));
        }
    }

    // Unique words, half ASCII and half Chinese, in random order.
    std::vector<std::string> dictionary(size_t count)
    {
        std::unordered_set<std::string> seen;
        std::vector<std::string> words;
        while (words.size() < count) {
            std::string word = words.size() % 2 ? hanzi(pick(2, 4)) : letters(pick(4, 10));
            if (seen.insert(word).second)
                words.push_back(word);
        }
        return words;
    }

    // Lines of ASCII words, runs of Chinese characters and punctuation, one in ten holding a word.
    std::string text(const std::vector<std::string>& words)
    {
        static const char* const punctuation[] = {"，", "。", "! ", "? ", "123 ", ":) ", "、"};
        std::string text;
        for (int line = 0; line < kLines; ++line) {
            std::vector<std::string> tokens;
            size_t length = 0;
            for (size_t target = static_cast<size_t>(pick(20, 108)); length < target;) {
                int kind = pick(0, 9);
                if (kind < 5)
                    tokens.push_back(letters(pick(2, 8)) + " ");
                else if (kind < 9)
                    tokens.push_back(hanzi(pick(1, 4)));
                else
                    tokens.push_back(punctuation[pick(0, 6)]);
                length += tokens.back().size();
            }
            if (line % 10 == 0) {
                const std::string& word = words[static_cast<size_t>(pick(0, static_cast<int>(words.size()) - 1))];
                tokens.insert(tokens.begin() + pick(0, static_cast<int>(tokens.size())), word);
            }
            for (const std::string& token : tokens)
                text += token;
            text += '\n';
        }
        return text;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    std::string letters(int count)
    {
        std::string s;
        for (int i = 0; i < count; ++i)
            s += static_cast<char>('a' + pick(0, 25));
        return s;
    }
    std::string hanzi(int count)
    {
        std::string s;
        for (int i = 0; i < count; ++i)
            s += m_hanzi[static_cast<size_t>(pick(0, static_cast<int>(m_hanzi.size()) - 1))];
        return s;
    }
    static std::string utf8(unsigned code)
    {
        std::string s;
        s += static_cast<char>(0xE0 | (code >> 12));
        s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (code & 0x3F));
        return s;
    }

    std::mt19937 m_random;
    std::vector<std::string> m_hanzi;
};

// ---------------------------------------------------------------------------------------------------
// The three dictionaries
// ---------------------------------------------------------------------------------------------------

// Greedy masking with a dictionary's longest-match function, as filter_word does it.
template <typename Longest>
void maskLongest(char* line, Longest longest)
{
    size_t length = strlen(line);
    for (size_t at = 0; at < length;) {
        size_t matched = longest(line + at, length - at);
        if (matched > 0) {
            memset(line + at, '*', matched);
            at += matched;
        } else {
            ++at;
        }
    }
}

// Whether some word starts at some position, as match_word answers it.
template <typename Longest>
bool anyMatch(const char* line, Longest longest)
{
    size_t length = strlen(line);
    for (size_t at = 0; at < length; ++at)
        if (longest(line + at, length - at) > 0)
            return true;
    return false;
}

class Dictionary {
public:
    virtual ~Dictionary() {}
    virtual void build(const std::vector<std::string>& words) = 0;
    virtual void save(const std::string& path) = 0;
    // Replaces the structure by the one in the file.
    virtual void load(const std::string& path) = 0;
    virtual void filter(char* line) = 0;
    virtual bool match(const char* line) = 0;
};

class TrieDictionary : public Dictionary {
public:
    ~TrieDictionary() override { delete m_trie; }
    void build(const std::vector<std::string>& words) override
    {
        m_trie = ONEW DoubleArrayTrie();
        std::vector<char> buffer;
        for (const std::string& word : words) {
            buffer.assign(word.begin(), word.end());
            buffer.resize(word.size() + 2, '\0');
            m_trie->insert_word(buffer.data());
        }
    }
    void save(const std::string& path) override { m_trie->export_dict(path.c_str()); }
    void load(const std::string& path) override
    {
        delete m_trie;
        m_trie = ONEW DoubleArrayTrie();
        if (!m_trie->load_dict(path.c_str()))
            exit(1);
    }
    void filter(char* line) override { m_trie->filter_word(line); }
    bool match(const char* line) override { return m_trie->match_word(line); }

private:
    DoubleArrayTrie* m_trie = nullptr;
};

class DartsDictionary : public Dictionary {
public:
    void build(const std::vector<std::string>& words) override
    {
        std::vector<std::string> sorted(words);
        std::sort(sorted.begin(), sorted.end());
        std::vector<const char*> keys;
        std::vector<size_t> lengths;
        for (const std::string& word : sorted) {
            keys.push_back(word.c_str());
            lengths.push_back(word.size());
        }
        if (m_array.build(keys.size(), keys.data(), lengths.data()) != 0)
            exit(1);
    }
    void save(const std::string& path) override { m_array.save(path.c_str()); }
    void load(const std::string& path) override
    {
        m_array.clear();
        if (m_array.open(path.c_str()) != 0)
            exit(1);
    }
    void filter(char* line) override
    {
        maskLongest(line, [this](const char* text, size_t length) { return longest(text, length); });
    }
    bool match(const char* line) override
    {
        return anyMatch(line, [this](const char* text, size_t length) {
            return m_array.commonPrefixSearch(text, m_results, kResults, length);
        });
    }

private:
    // Words are at most 12 bytes, so every prefix found fits in the results; the last is the longest.
    static constexpr size_t kResults = 64;
    size_t longest(const char* text, size_t length)
    {
        size_t found = m_array.commonPrefixSearch(text, m_results, kResults, length);
        return found == 0 ? 0 : m_results[std::min(found, kResults) - 1].length;
    }

    Darts::DoubleArray m_array;
    Darts::DoubleArray::result_pair_type m_results[kResults];
};

class SetDictionary : public Dictionary {
public:
    void build(const std::vector<std::string>& words) override
    {
        m_storage = std::string();
        m_words.clear();
        m_owned.assign(words.begin(), words.end());
        for (const std::string& word : m_owned)
            add(word);
    }
    void save(const std::string& path) override
    {
        std::string list;
        for (std::string_view word : m_words)
            list.append(word.data(), word.size()).push_back('\n');
        writeFile(path, list);
    }
    void load(const std::string& path) override
    {
        m_words.clear();
        m_owned.clear();
        m_shortest = SIZE_MAX;
        m_longest = 0;
        m_storage = readFile(path);
        size_t start = 0;
        for (size_t end; (end = m_storage.find('\n', start)) != std::string::npos; start = end + 1)
            add(std::string_view(m_storage).substr(start, end - start));
    }
    void filter(char* line) override
    {
        maskLongest(line, [this](const char* text, size_t length) { return longest(text, length); });
    }
    bool match(const char* line) override
    {
        return anyMatch(line, [this](const char* text, size_t length) { return longest(text, length); });
    }

private:
    void add(std::string_view word)
    {
        m_words.insert(word);
        m_shortest = std::min(m_shortest, word.size());
        m_longest = std::max(m_longest, word.size());
    }
    size_t longest(const char* text, size_t length)
    {
        for (size_t n = std::min(m_longest, length); n >= m_shortest && n > 0; --n)
            if (m_words.count(std::string_view(text, n)) != 0)
                return n;
        return 0;
    }

    std::vector<std::string> m_owned;
    std::string m_storage;
    std::unordered_set<std::string_view> m_words;
    size_t m_shortest = SIZE_MAX;
    size_t m_longest = 0;
};

// ---------------------------------------------------------------------------------------------------
// One measurement (child process)
// ---------------------------------------------------------------------------------------------------

std::vector<std::string> splitLines(const std::string& bytes)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(bytes.substr(start, end - start));
    return lines;
}

// Prints "name=value" pairs on one line.
int measure(const std::string& kind, const std::string& wordsPath, const std::string& textPath,
            const std::string& dictPath, const std::string& dumpPath)
{
    std::vector<std::string> words = splitLines(readFile(wordsPath));
    std::string text = readFile(textPath);
    std::unique_ptr<Dictionary> dictionary;
    if (kind == "trie")
        dictionary.reset(new TrieDictionary());
    else if (kind == "darts")
        dictionary.reset(new DartsDictionary());
    else
        dictionary.reset(new SetDictionary());

    long rssBefore = residentKb();
    double start = nowMs();
    dictionary->build(words);
    double insertMs = nowMs() - start;
    long rssKb = residentKb() - rssBefore;

    dictionary->save(dictPath);
    start = nowMs();
    dictionary->load(dictPath);
    double loadMs = nowMs() - start;

    // Each line its own C string.
    std::string lines = text;
    std::vector<size_t> starts;
    for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
        starts.push_back(at);
        lines[end] = '\0';
    }
    std::string masked = lines;
    start = nowMs();
    for (size_t at : starts)
        dictionary->filter(&masked[at]);
    double filterMs = nowMs() - start;
    start = nowMs();
    int matchedLines = 0;
    for (size_t at : starts)
        matchedLines += dictionary->match(&lines[at]) ? 1 : 0;
    double matchMs = nowMs() - start;

    std::replace(masked.begin(), masked.end(), '\0', '\n');
    if (!dumpPath.empty())
        writeFile(dumpPath, masked);
    double megabytes = static_cast<double>(text.size()) / 1e6;
    printf("insert_ms=%.3f file_bytes=%ld load_ms=%.3f filter_mbps=%.3f match_mbps=%.3f rss_kb=%ld "
           "matched_lines=%d masked_hash=%llu\n",
           insertMs, fileSize(dictPath), loadMs, megabytes / (filterMs / 1000), megabytes / (matchMs / 1000),
           rssKb, matchedLines, static_cast<unsigned long long>(fnv1a(masked)));
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// The rounds (parent process)
// ---------------------------------------------------------------------------------------------------

typedef std::map<std::string, double> Figures;

Figures runChild(const std::string& self, const std::string& kind, const std::string& dir, size_t size,
                 bool dump)
{
    std::string prefix = dir + "/" + std::to_string(size);
    std::string command = self + " --child " + kind + " " + prefix + ".words " + prefix + ".text " + prefix +
                          "." + kind + ".dict " + (dump ? prefix + "." + kind + ".masked" : "-");
    FILE* pipe = popen(command.c_str(), "r");
    // The figures are the line starting with "insert_ms="; the trie may print notices before it.
    char output[1024] = "";
    bool read = false;
    while (pipe != nullptr && !read && fgets(output, sizeof output, pipe) != nullptr)
        read = strncmp(output, "insert_ms=", 10) == 0;
    if (pipe == nullptr || pclose(pipe) != 0 || !read) {
        fprintf(stderr, "measurement failed: %s\n", command.c_str());
        exit(1);
    }
    Figures figures;
    char* save = nullptr;
    for (char* pair = strtok_r(output, " \n", &save); pair != nullptr; pair = strtok_r(nullptr, " \n", &save)) {
        char* equals = strchr(pair, '=');
        if (equals != nullptr) {
            *equals = '\0';
            figures[pair] = strtod(equals + 1, nullptr);
        }
    }
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Row {
    const char* label;
    const char* key;
    double scale;
    bool higherIsBetter;
};

const Row kRows[] = {
    {"insertion (ms)", "insert_ms", 1, false},
    {"file size (MB)", "file_bytes", 1e-6, false},
    {"load (ms)", "load_ms", 1, false},
    {"filter_word (MB/s)", "filter_mbps", 1, true},
    {"match_word (MB/s)", "match_mbps", 1, true},
    {"resident memory (MB)", "rss_kb", 1e-3, false},
};

void runSize(const std::string& self, const std::string& dir, size_t size, int rounds)
{
    DataMaker maker;
    std::vector<std::string> words = maker.dictionary(size);
    std::string text = maker.text(words);
    std::string wordList;
    for (const std::string& word : words)
        wordList += word + "\n";
    std::string prefix = dir + "/" + std::to_string(size);
    writeFile(prefix + ".words", wordList);
    writeFile(prefix + ".text", text);
    printf("\n%zu words; text %.1f MB in %d lines (%.1f bytes a line)\n", size, text.size() / 1e6, kLines,
           static_cast<double>(text.size()) / kLines - 1);
    fflush(stdout);

    std::map<std::string, std::vector<Figures>> runs;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 3; ++i) {
            const char* kind = kImplementations[round % 2 ? 2 - i : i];
            runs[kind].push_back(runChild(self, kind, dir, size, round == 0));
        }
        if (round == 0) {
            std::string ours = readFile(prefix + ".trie.masked");
            for (const char* other : {"darts", "set"})
                if (readFile(prefix + "." + other + ".masked") != ours) {
                    fprintf(stderr, "masked text of %s differs from the trie's\n", other);
                    exit(1);
                }
            printf("masked texts byte-identical (%ld bytes, %.0f lines with a word)\n",
                   static_cast<long>(ours.size()), runs["trie"][0]["matched_lines"]);
        }
        for (const char* kind : kImplementations)
            if (runs[kind].back()["masked_hash"] != runs["trie"][0]["masked_hash"] ||
                runs[kind].back()["matched_lines"] != runs["trie"][0]["matched_lines"]) {
                fprintf(stderr, "round %d: %s masked or matched differently\n", round, kind);
                exit(1);
            }
    }

    printf("%-22s %10s %10s %10s   %12s %12s\n", "", "trie", "darts", "set", "vs darts", "vs set");
    for (const Row& row : kRows) {
        printf("%-22s", row.label);
        for (const char* kind : kImplementations) {
            std::vector<double> values;
            for (const Figures& f : runs[kind])
                values.push_back(f.at(row.key) * row.scale);
            printf(" %10.2f", median(values));
        }
        printf("  ");
        for (const char* other : {"darts", "set"}) {
            std::vector<double> ratios;
            for (int round = 0; round < rounds; ++round) {
                double ours = runs["trie"][round].at(row.key);
                double theirs = runs[other][round].at(row.key);
                ratios.push_back(row.higherIsBetter ? ours / theirs : theirs / ours);
            }
            printf(" %12.3f", median(ratios));
        }
        printf("\n");
    }
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    int result = 0;
    if (argc == 7 && strcmp(argv[1], "--child") == 0) {
        result = measure(argv[2], argv[3], argv[4], argv[5], strcmp(argv[6], "-") ? argv[6] : "");
    } else {
        int rounds = 5;
        std::vector<size_t> sizes = {10000, 50000};
        std::string dir;
        for (int i = 1; i + 1 < argc; i += 2) {
            if (strcmp(argv[i], "--rounds") == 0) {
                rounds = std::max(1, atoi(argv[i + 1]));
            } else if (strcmp(argv[i], "--dir") == 0) {
                dir = argv[i + 1];
            } else if (strcmp(argv[i], "--sizes") == 0) {
                sizes.clear();
                for (char* item = strtok(argv[i + 1], ","); item != nullptr; item = strtok(nullptr, ","))
                    sizes.push_back(static_cast<size_t>(atol(item)));
            }
        }
        bool keep = !dir.empty();
        char pattern[] = "/tmp/trie_bench_XXXXXX";
        if (!keep)
            dir = mkdtemp(pattern);
        char self[4096];
        ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        self[length > 0 ? length : 0] = '\0';
        printf("Word dictionary: DoubleArrayTrie against darts %s and std::unordered_set, %d rounds, "
               "run order alternating.\nRatios are medians of per-round ratios, above 1 when the trie is "
               "better (faster or smaller).\n",
               DARTS_VERSION, rounds);
        for (size_t size : sizes)
            runSize(self, dir, size, rounds);
        if (!keep)
            result = system(("rm -rf " + dir).c_str()) == 0 ? 0 : 1;
    }
    // Leave without static destructors: the allocation tracker's exit report would mix with the figures.
    fflush(stdout);
    _exit(result);
}
