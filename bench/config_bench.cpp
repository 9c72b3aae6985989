// Loading a configuration file of 10000 settings (100 blocks of 100), against reading the same file into
// memory without parsing it: the difference is the cost of the parser and of storing the settings.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "Common/Config.h"

namespace {

const int kBlocks = 100;
const int kSettingsPerBlock = 100;

// The generated file, written on first use and removed at exit.
struct BenchFile {
    BenchFile() : path("/tmp/config_bench." + std::to_string(getpid()) + ".conf")
    {
        static const char* const values[] = {"6029", "yes", "0.25", "/data/log/platform", "no", "-17"};
        std::string text = "# generated for the benchmark\n";
        for (int block = 0; block < kBlocks; ++block) {
            text += "<Block" + std::to_string(block) + " \n";
            for (int setting = 0; setting < kSettingsPerBlock; ++setting)
                text += "    Setting" + std::to_string(setting) + " = \"" + values[setting % 6] + "\"\n";
            text += ">\n";
        }
        FILE* file = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
    }
    ~BenchFile() { unlink(path.c_str()); }
    const std::string path;
};

const std::string& configPath()
{
    static const BenchFile file;
    return file.path;
}

void BM_ReadOnly(benchmark::State& state)
{
    const std::string& path = configPath();
    String text;
    for (auto _ : state) {
        FILE* file = fopen(path.c_str(), "rb");
        char chunk[65536];
        size_t count;
        text.clear();
        while ((count = fread(chunk, 1, sizeof(chunk), file)) > 0)
            text.append(chunk, count);
        fclose(file);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlocks * kSettingsPerBlock);
}

void BM_SetSource(benchmark::State& state)
{
    const std::string& path = configPath();
    ConfigFile config;
    for (auto _ : state) {
        if (!config.SetSource(path.c_str()))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(config.GetSetting("Block99", "Setting99"));
    }
    state.SetItemsProcessed(state.iterations() * kBlocks * kSettingsPerBlock);
}

}  // namespace

BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetSource)->Unit(benchmark::kMicrosecond);
