// The ranked-set skip list against GCC's order-statistic tree (__gnu_pbds::tree with
// tree_order_statistics_node_update) over the same (key, member) pairs, at 10 thousand, 100 thousand
// and one million elements, with a fixed seed. Both take their memory from the tagged allocator, as
// every structure of the system does, so the ratio compares the structures.
//
// Operations: insert all pairs, delete all pairs, rank of a pair, pair at a rank, 100 pairs from a
// rank on, the pairs of a key range holding about 100 pairs. Before measuring, the ranks, the pairs at
// each rank and the ranges of the two structures are checked to be identical.
//
// The repetitions of all benchmarks run interleaved (skip list and tree alternate); at the end each
// operation's median ratio tree time / skip-list time over the paired repetitions is printed (above 1:
// the skip list is faster).

#include <benchmark/benchmark.h>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Common/Skiplist.h"

namespace {

typedef std::pair<int64, int64> Pair;
typedef __gnu_pbds::tree<Pair, __gnu_pbds::null_type, std::less<Pair>, __gnu_pbds::rb_tree_tag,
                         __gnu_pbds::tree_order_statistics_node_update,
                         Orvo::SA<char, Orvo::CategorisedAllocPolicy>>
    OrderTree;

const int kQueries = 1 << 14;
const int kRangeSize = 100;

// The same pairs and queries for both structures at one size: keys spread over [0, n) so that a key
// range 100 wide holds about 100 pairs; members unique.
struct Data {
    std::vector<Pair> pairs;          // insertion order
    std::vector<Pair> deletions;      // another order
    std::vector<uint64> ranks;        // random ranks in [1, n]
    std::vector<uint64> rangeStarts;  // random ranks in [1, n - 99]
    std::vector<int64> keyStarts;     // random keys in [0, n - 100]
    SkipListIntInt* list = nullptr;   // built once for the queries
    OrderTree tree;
};

SkipListIntInt* BuildList(const std::vector<Pair>& pairs)
{
    SkipListIntInt* list = ONEW SkipListIntInt(nullptr);
    srand(1);
    for (const Pair& p : pairs)
        list->Insert(p.first, p.second);
    return list;
}

// Aborts the run when the two structures disagree on any rank, position or range.
void CheckSame(Data& d)
{
    std::vector<Pair> inOrder;
    for (auto* x = d.list->m_header->level[0].forward; x != nullptr; x = x->level[0].forward)
        inOrder.push_back(Pair(x->key, x->val));
    std::vector<Pair> treeOrder(d.tree.begin(), d.tree.end());
    ASSERT(inOrder == treeOrder);
    for (const Pair& p : d.pairs)
        ASSERT(d.list->GetRank(p.first, p.second) == d.tree.order_of_key(p) + 1);
    for (uint64 r : d.ranks) {
        auto* x = d.list->GetNodeByRank(r);
        ASSERT(Pair(x->key, x->val) == *d.tree.find_by_order(r - 1));
    }
    for (int64 k : d.keyStarts) {
        auto* x = d.list->FirstInRange(k, k + kRangeSize - 1);
        auto it = d.tree.lower_bound(Pair(k, INT64_MIN));
        ASSERT((x == nullptr) == (it == d.tree.end()));
        ASSERT(x == nullptr || Pair(x->key, x->val) == *it);
    }
}

std::map<int, Data> g_dataBySize;

Data& DataFor(int n)
{
    auto found = g_dataBySize.find(n);
    if (found != g_dataBySize.end())
        return found->second;
    Data& d = g_dataBySize[n];
    std::mt19937_64 random(20240611u + n);
    for (int i = 0; i < n; ++i)
        d.pairs.push_back(Pair(static_cast<int64>(random() % n), i));
    d.deletions = d.pairs;
    std::shuffle(d.deletions.begin(), d.deletions.end(), random);
    for (int i = 0; i < kQueries; ++i) {
        d.ranks.push_back(1 + random() % n);
        d.rangeStarts.push_back(1 + random() % (n - kRangeSize + 1));
        d.keyStarts.push_back(static_cast<int64>(random() % (n - kRangeSize + 1)));
    }
    d.list = BuildList(d.pairs);
    for (const Pair& p : d.pairs)
        d.tree.insert(p);
    CheckSame(d);
    return d;
}

// ---------------------------------------------------------------------------------------------------
// The operations, once per structure
// ---------------------------------------------------------------------------------------------------

struct SkipListOps {
    static void Insert(benchmark::State& state, Data& d)
    {
        for (auto _ : state) {
            SkipListIntInt* list = BuildList(d.pairs);
            state.PauseTiming();
            delete list;
            state.ResumeTiming();
        }
    }
    static void Delete(benchmark::State& state, Data& d)
    {
        for (auto _ : state) {
            state.PauseTiming();
            SkipListIntInt* list = BuildList(d.pairs);
            state.ResumeTiming();
            for (const Pair& p : d.deletions)
                list->Delete(p.first, p.second);
            state.PauseTiming();
            delete list;
            state.ResumeTiming();
        }
    }
    static uint64 Rank(Data& d, const Pair& p) { return d.list->GetRank(p.first, p.second); }
    static int64 AtRank(Data& d, uint64 r) { return d.list->GetNodeByRank(r)->val; }
    static int64 RankRange(Data& d, uint64 r, int64* out)
    {
        auto* x = d.list->GetNodeByRank(r);
        for (int i = 0; i < kRangeSize && x != nullptr; ++i, x = x->level[0].forward)
            out[i] = x->val;
        return out[0];
    }
    static int64 KeyRange(Data& d, int64 min, int64* out)
    {
        const int64 max = min + kRangeSize - 1;
        int count = 0;
        if (d.list->IsInRange(min, max))
            for (auto* x = d.list->FirstInRange(min, max); x != nullptr && x->key <= max; x = x->level[0].forward)
                out[count++ % kRangeSize] = x->val;
        return count;
    }
};

struct OrderTreeOps {
    static void Insert(benchmark::State& state, Data& d)
    {
        for (auto _ : state) {
            OrderTree* tree = new OrderTree();
            for (const Pair& p : d.pairs)
                tree->insert(p);
            state.PauseTiming();
            delete tree;
            state.ResumeTiming();
        }
    }
    static void Delete(benchmark::State& state, Data& d)
    {
        for (auto _ : state) {
            state.PauseTiming();
            OrderTree* tree = new OrderTree(d.tree);
            state.ResumeTiming();
            for (const Pair& p : d.deletions)
                tree->erase(p);
            state.PauseTiming();
            delete tree;
            state.ResumeTiming();
        }
    }
    static uint64 Rank(Data& d, const Pair& p) { return d.tree.order_of_key(p) + 1; }
    static int64 AtRank(Data& d, uint64 r) { return d.tree.find_by_order(r - 1)->second; }
    static int64 RankRange(Data& d, uint64 r, int64* out)
    {
        auto it = d.tree.find_by_order(r - 1);
        for (int i = 0; i < kRangeSize && it != d.tree.end(); ++i, ++it)
            out[i] = it->second;
        return out[0];
    }
    static int64 KeyRange(Data& d, int64 min, int64* out)
    {
        const int64 max = min + kRangeSize - 1;
        int count = 0;
        for (auto it = d.tree.lower_bound(Pair(min, INT64_MIN)); it != d.tree.end() && it->first <= max; ++it)
            out[count++ % kRangeSize] = it->second;
        return count;
    }
};

template <class Ops>
void BM_Insert(benchmark::State& state)
{
    Data& d = DataFor(static_cast<int>(state.range(0)));
    Ops::Insert(state, d);
    state.SetItemsProcessed(state.iterations() * d.pairs.size());
}

template <class Ops>
void BM_Delete(benchmark::State& state)
{
    Data& d = DataFor(static_cast<int>(state.range(0)));
    Ops::Delete(state, d);
    state.SetItemsProcessed(state.iterations() * d.deletions.size());
}

template <class Ops>
void BM_GetRank(benchmark::State& state)
{
    Data& d = DataFor(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(Ops::Rank(d, d.pairs[i++ % d.pairs.size()]));
    state.SetItemsProcessed(state.iterations());
}

template <class Ops>
void BM_GetByRank(benchmark::State& state)
{
    Data& d = DataFor(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(Ops::AtRank(d, d.ranks[i++ % kQueries]));
    state.SetItemsProcessed(state.iterations());
}

template <class Ops>
void BM_RankRange100(benchmark::State& state)
{
    Data& d = DataFor(static_cast<int>(state.range(0)));
    int64 out[kRangeSize];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Ops::RankRange(d, d.rangeStarts[i++ % kQueries], out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Ops>
void BM_ScoreRange100(benchmark::State& state)
{
    Data& d = DataFor(static_cast<int>(state.range(0)));
    int64 out[kRangeSize];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Ops::KeyRange(d, d.keyStarts[i++ % kQueries], out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(10000)->Arg(100000)->Arg(1000000)->Repetitions(5)->Unit(benchmark::kNanosecond);
}

#define SKIPLIST_BENCH(op)                                                      \
    BENCHMARK_TEMPLATE(op, SkipListOps)->Name("skiplist/" #op)->Apply(Sizes);   \
    BENCHMARK_TEMPLATE(op, OrderTreeOps)->Name("ordertree/" #op)->Apply(Sizes)

SKIPLIST_BENCH(BM_Insert);
SKIPLIST_BENCH(BM_Delete);
SKIPLIST_BENCH(BM_GetRank);
SKIPLIST_BENCH(BM_GetByRank);
SKIPLIST_BENCH(BM_RankRange100);
SKIPLIST_BENCH(BM_ScoreRange100);

// Console output as usual, plus the median ratio of each operation over the paired repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            const std::string name = run.benchmark_name();  // "skiplist/BM_Insert/10000/repeats:5"
            const size_t slash = name.find('/');
            const std::string operation = name.substr(slash + 1, name.find("/repeats") - slash - 1);
            const bool isList = name.compare(0, slash, "skiplist") == 0;
            Sample& sample = m_samples[operation];
            (isList ? sample.list : sample.tree).push_back(run.GetAdjustedRealTime());
            if (run.counters.count("items_per_second"))
                (isList ? sample.listRate : sample.treeRate).push_back(run.counters.at("items_per_second").value);
        }
    }

    void PrintRatios() const
    {
        printf("\n%-26s %16s %16s %12s\n", "operation/size", "skiplist ops/s", "ordertree ops/s",
               "median ratio");
        for (const auto& entry : m_samples) {
            const Sample& s = entry.second;
            std::vector<double> ratios;
            for (size_t i = 0; i < s.list.size() && i < s.tree.size(); ++i)
                ratios.push_back(s.tree[i] / s.list[i]);
            printf("%-26s %16.0f %16.0f %12.2f\n", entry.first.c_str(), Median(s.listRate), Median(s.treeRate),
                   Median(ratios));
        }
    }

private:
    struct Sample {
        std::vector<double> list, tree, listRate, treeRate;
    };

    static double Median(std::vector<double> values)
    {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

    std::map<std::string, Sample> m_samples;
};

}  // namespace

int main(int argc, char** argv)
{
    // Alternate the repetitions of all benchmarks unless told otherwise.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    for (auto& entry : g_dataBySize)
        delete entry.second.list;
    g_dataBySize.clear();
    return 0;
}
