// libqvdec against plain OpenSSL calls doing the same cryptography.
//
// Pairs, each "<name>_qvdec" against "<name>_openssl":
//   Token    qvdec_parseToken of a 2048-bit token, against EVP_PKEY_verify_recover
//            of the same signature bytes with the key loaded and the context made
//            once per thread (no base64, no record unpacking); 1 and 4 threads.
//   Encrypt  qvdec_encrypt of 16..256 data bytes (result freed), against one
//            EVP AES-128-CBC pass (init with key and IV, update, final) over the
//            same padded length with the cipher fetched and the context made once.
//   Decrypt  qvdec_decrypt of that text, against the same pass decrypting.
//
// By default every benchmark runs 15 times in random order, so that both sides
// of a pair alternate through the machine's noise; at the end each pair prints
// the median over repetitions of (time of ours) / (time of the baseline).
// Usual Google Benchmark flags override the defaults.
#include "qvdec/qvdec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "tests/qvdec/QvTestSupport.h"

using qvtest::Bytes;

namespace {

const Bytes kKey = qvtest::fromText("0123456789abcdef");

const std::string& token()
{
    static const std::string text = [] {
        qvtest::TokenRecord record;
        record.userId = 123456789;
        record.text = "player";
        record.issueTime = 1700000000;
        record.ip = 0x7F000001;
        return qvtest::TokenIssuer().issue(record);
    }();
    return text;
}

EVP_PKEY* certificateKey()
{
    static EVP_PKEY* key = [] {
        EVP_PKEY* loaded = nullptr;
        if (FILE* file = std::fopen(QVDEC_TEST_CERTIFICATE, "r")) {
            if (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
                loaded = X509_get_pubkey(certificate);
                X509_free(certificate);
            }
            std::fclose(file);
        }
        return loaded;
    }();
    return key;
}

void Token_qvdec(benchmark::State& state)
{
    const char* text = token().c_str();
    QvTokenInfo info;
    for (auto _ : state) {
        if (qvdec_parseToken(&info, text) != 0) {
            state.SkipWithError("token refused");
            break;
        }
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(state.iterations());
}

void Token_openssl(benchmark::State& state)
{
    const Bytes signature = qvtest::decodeReference(token());
    unsigned char record[512];
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, certificateKey(), nullptr);
    if (context == nullptr || EVP_PKEY_verify_recover_init(context) <= 0
        || EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) <= 0)
        state.SkipWithError("no context");
    for (auto _ : state) {
        size_t size = sizeof record;
        if (EVP_PKEY_verify_recover(context, record, &size, signature.data(), signature.size()) <= 0) {
            state.SkipWithError("recover failed");
            break;
        }
        benchmark::DoNotOptimize(record);
    }
    EVP_PKEY_CTX_free(context);
    state.SetItemsProcessed(state.iterations());
}

std::string dataOf(benchmark::State& state)
{
    return std::string(static_cast<size_t>(state.range(0)), 'x');
}

// Length of the padded text qvdec encrypts for `data`.
size_t paddedLength(const std::string& data)
{
    size_t length = data.size() + 6;
    return length - length % 16 + 16;
}

std::string encrypted(const std::string& data)
{
    char* out = nullptr;
    qvdec_encrypt(&out, data.data(), static_cast<int>(data.size()), kKey.data(), 16);
    std::string text = out != nullptr ? out : "";
    std::free(out);
    return text;
}

void Encrypt_qvdec(benchmark::State& state)
{
    const std::string data = dataOf(state);
    for (auto _ : state) {
        char* out = nullptr;
        if (qvdec_encrypt(&out, data.data(), static_cast<int>(data.size()), kKey.data(), 16) != 0) {
            state.SkipWithError("encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void Decrypt_qvdec(benchmark::State& state)
{
    const std::string text = encrypted(dataOf(state));
    for (auto _ : state) {
        char* out = nullptr;
        int outlen = 0;
        if (qvdec_decrypt(&out, &outlen, text.c_str(), kKey.data(), 16) != 0) {
            state.SkipWithError("decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetItemsProcessed(state.iterations());
}

// One plain EVP AES-128-CBC pass per iteration over `input`, in direction `encrypt`.
void plainCipher(benchmark::State& state, int encrypt, const Bytes& input)
{
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    const unsigned char* iv = qvtest::initialisationVector().data();
    Bytes output(input.size() + 16);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr || !EVP_CipherInit_ex2(context, cipher, kKey.data(), iv, encrypt, nullptr)
        || !EVP_CIPHER_CTX_set_padding(context, 0))
        state.SkipWithError("no context");
    for (auto _ : state) {
        int produced = 0;
        int final = 0;
        if (!EVP_CipherInit_ex2(context, nullptr, kKey.data(), iv, encrypt, nullptr)
            || !EVP_CipherUpdate(context, output.data(), &produced, input.data(), static_cast<int>(input.size()))
            || !EVP_CipherFinal_ex(context, output.data() + produced, &final)) {
            state.SkipWithError("cipher failed");
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    EVP_CIPHER_CTX_free(context);
    state.SetItemsProcessed(state.iterations());
}

void Encrypt_openssl(benchmark::State& state)
{
    plainCipher(state, 1, Bytes(paddedLength(dataOf(state)), 'x'));
}

void Decrypt_openssl(benchmark::State& state)
{
    plainCipher(state, 0, qvtest::decodeReference(encrypted(dataOf(state))));
}

BENCHMARK(Token_qvdec)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(Token_openssl)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(Encrypt_qvdec)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(Encrypt_openssl)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(Decrypt_qvdec)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(Decrypt_openssl)->Arg(16)->Arg(64)->Arg(256);

// Shows the aggregates as usual and keeps every repetition's throughput to
// print the median ratio of each pair at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                shown.push_back(run);
                continue;
            }
            auto rate = run.counters.find("items_per_second");
            if (!run.error_occurred && rate != run.counters.end())
                m_rates[run.benchmark_name()][run.repetition_index] = rate->second.value;
        }
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    }

    void printRatios() const
    {
        std::printf("\nmedian ratio, time of qvdec / time of the plain OpenSSL call (1.00 = same speed):\n");
        for (const auto& [name, ours] : m_rates) {
            std::string baselineName = name;
            size_t at = baselineName.find("_qvdec");
            if (at == std::string::npos)
                continue;
            baselineName.replace(at, 6, "_openssl");
            auto baseline = m_rates.find(baselineName);
            if (baseline == m_rates.end())
                continue;
            std::vector<double> ratios;
            for (const auto& [repetition, rate] : ours) {
                auto other = baseline->second.find(repetition);
                if (other != baseline->second.end() && rate > 0)
                    ratios.push_back(other->second / rate);
            }
            if (ratios.empty())
                continue;
            std::sort(ratios.begin(), ratios.end());
            double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                              : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
            std::printf("  %-40s %.3f  (%zu repetitions, %.3f .. %.3f)\n", name.c_str(), median, ratios.size(),
                        ratios.front(), ratios.back());
        }
    }

private:
    // benchmark name -> repetition -> items per second
    std::map<std::string, std::map<int64_t, double>> m_rates;
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> arguments(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=15";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    auto given = [&](const char* flag) {
        return std::any_of(arguments.begin(), arguments.end(),
                           [flag](const char* argument) { return std::strncmp(argument, flag, std::strlen(flag)) == 0; });
    };
    if (!given("--benchmark_repetitions"))
        arguments.push_back(&repetitions[0]);
    if (!given("--benchmark_enable_random_interleaving"))
        arguments.push_back(&interleaving[0]);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
