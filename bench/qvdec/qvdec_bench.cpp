// libqvdec against plain OpenSSL calls doing the same cryptography.
//
// Pairs, each "<name>_qvdec" against "<name>_openssl" (and "<name>_opensslb64"):
//   Token    qvdec_parseToken of a 2048-bit token, against EVP_PKEY_verify_recover
//            of the same signature bytes with the key loaded and the context made
//            once per thread (no base64, no record unpacking); 1 and 4 threads.
//   Encrypt  qvdec_encrypt of 16..256 data bytes (result freed), against one
//            EVP AES-128-CBC pass (init with key and IV, update, final) over the
//            same padded length with the cipher fetched and the context made once.
//   Decrypt  qvdec_decrypt of that text, against the same pass decrypting.
//   For Encrypt and Decrypt, "_opensslb64" adds to the plain pass the rest of
//   the call's work done with plain OpenSSL: layout or marker check, the
//   allocation and OpenSSL's standard base64.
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

#include "bench/lib/Median.h"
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

// Runs `work.once()` per iteration. Each benchmark's work is one object whose
// once() is kept out of line, so that callgrind can count its calls and
// instructions alone (bench/qvdec/instructions.sh).
template <typename Work>
void run(benchmark::State& state, Work& work)
{
    if (!work.ready())
        state.SkipWithError("set-up failed");
    for (auto _ : state) {
        if (!work.once()) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

#define ONCE __attribute__((noinline))

struct QvdecToken {
    const char* text = token().c_str();
    QvTokenInfo info;

    bool ready() const { return true; }
    ONCE bool once()
    {
        bool done = qvdec_parseToken(&info, text) == 0;
        benchmark::DoNotOptimize(info);
        return done;
    }
};

struct OpensslToken {
    const Bytes signature = qvtest::decodeReference(token());
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, certificateKey(), nullptr);
    unsigned char record[512];

    OpensslToken()
    {
        if (context != nullptr && (EVP_PKEY_verify_recover_init(context) <= 0
                                   || EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) <= 0)) {
            EVP_PKEY_CTX_free(context);
            context = nullptr;
        }
    }
    ~OpensslToken() { EVP_PKEY_CTX_free(context); }
    bool ready() const { return context != nullptr; }
    ONCE bool once()
    {
        size_t size = sizeof record;
        bool done = EVP_PKEY_verify_recover(context, record, &size, signature.data(), signature.size()) > 0;
        benchmark::DoNotOptimize(record);
        return done;
    }
};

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

struct QvdecEncrypt {
    std::string data;

    bool ready() const { return true; }
    ONCE bool once()
    {
        char* out = nullptr;
        bool done = qvdec_encrypt(&out, data.data(), static_cast<int>(data.size()), kKey.data(), 16) == 0;
        benchmark::DoNotOptimize(out);
        std::free(out);
        return done;
    }
};

struct QvdecDecrypt {
    std::string text;

    bool ready() const { return !text.empty(); }
    ONCE bool once()
    {
        char* out = nullptr;
        int outlen = 0;
        bool done = qvdec_decrypt(&out, &outlen, text.c_str(), kKey.data(), 16) == 0;
        benchmark::DoNotOptimize(out);
        std::free(out);
        return done;
    }
};

// One plain EVP AES-128-CBC pass over the padded length of `data`, in direction
// `encrypt`. With `asText` it also does the rest of what the qvdec call does,
// the plain OpenSSL way: encrypting lays the text out in a buffer, then
// allocates and writes OpenSSL's standard base64 (EVP_EncodeBlock); decrypting
// allocates, decodes (EVP_DecodeBlock), deciphers in place and checks the marker.
struct PlainCipher {
    PlainCipher(const std::string& data, int encrypt, bool asText)
        : data(data), encrypt(encrypt), asText(asText), padded(paddedLength(data)),
          ciphertext(qvtest::decodeReference(encrypted(data))), text(4 * ((padded + 2) / 3), '\0'),
          buffer(padded + 16), context(EVP_CIPHER_CTX_new())
    {
        static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), ciphertext.data(), static_cast<int>(padded));
        if (context != nullptr && (!EVP_CipherInit_ex2(context, cipher, kKey.data(), iv, encrypt, nullptr)
                                   || !EVP_CIPHER_CTX_set_padding(context, 0))) {
            EVP_CIPHER_CTX_free(context);
            context = nullptr;
        }
    }
    ~PlainCipher() { EVP_CIPHER_CTX_free(context); }
    bool ready() const { return context != nullptr && ciphertext.size() == padded; }

    ONCE bool once()
    {
        unsigned char* bytes = buffer.data();
        unsigned char* decoded = nullptr;
        if (encrypt && asText) {
            std::memcpy(bytes, qvtest::marker().data(), 6);
            std::memcpy(bytes + 6, data.data(), data.size());
            std::memset(bytes + 6 + data.size(), 0, padded - 6 - data.size());
            bytes[padded - 1] = static_cast<unsigned char>((6 + data.size()) % 16);
        } else if (!encrypt && asText) {
            size_t length = std::strlen(text.c_str());
            decoded = static_cast<unsigned char*>(std::malloc(length / 4 * 3 + 1));
            EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.c_str()), static_cast<int>(length));
            bytes = decoded;
        } else if (!encrypt) {
            bytes = ciphertext.data();
        }
        unsigned char* out = asText ? bytes : buffer.data();
        int produced = 0;
        int final = 0;
        bool done = EVP_CipherInit_ex2(context, nullptr, kKey.data(), iv, encrypt, nullptr)
                    && EVP_CipherUpdate(context, out, &produced, bytes, static_cast<int>(padded))
                    && EVP_CipherFinal_ex(context, out + produced, &final);
        if (encrypt && asText) {
            char* encoded = static_cast<char*>(std::malloc(text.size() + 1));
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), out, static_cast<int>(padded));
            benchmark::DoNotOptimize(encoded);
            std::free(encoded);
        } else if (asText) {
            done = done && std::memcmp(out, qvtest::marker().data(), 6) == 0;
            std::free(decoded);
        }
        benchmark::DoNotOptimize(out);
        return done;
    }

    const std::string data;
    const int encrypt;
    const bool asText;
    const size_t padded;
    Bytes ciphertext;
    std::string text;
    Bytes buffer;
    EVP_CIPHER_CTX* context;
    const unsigned char* iv = qvtest::initialisationVector().data();
};

std::string dataOf(const benchmark::State& state)
{
    return std::string(static_cast<size_t>(state.range(0)), 'x');
}

void Token_qvdec(benchmark::State& state) { QvdecToken work; run(state, work); }
void Token_openssl(benchmark::State& state) { OpensslToken work; run(state, work); }
void Encrypt_qvdec(benchmark::State& state) { QvdecEncrypt work{dataOf(state)}; run(state, work); }
void Encrypt_openssl(benchmark::State& state) { PlainCipher work(dataOf(state), 1, false); run(state, work); }
void Encrypt_opensslb64(benchmark::State& state) { PlainCipher work(dataOf(state), 1, true); run(state, work); }
void Decrypt_qvdec(benchmark::State& state) { QvdecDecrypt work{encrypted(dataOf(state))}; run(state, work); }
void Decrypt_openssl(benchmark::State& state) { PlainCipher work(dataOf(state), 0, false); run(state, work); }
void Decrypt_opensslb64(benchmark::State& state) { PlainCipher work(dataOf(state), 0, true); run(state, work); }

BENCHMARK(Token_qvdec)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(Token_openssl)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(Encrypt_qvdec)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(Encrypt_openssl)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(Encrypt_opensslb64)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(Decrypt_qvdec)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(Decrypt_openssl)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(Decrypt_opensslb64)->Arg(16)->Arg(64)->Arg(256);

// Shows the aggregates as usual and keeps every repetition's throughput to
// print the median ratio of each pair at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1)
                shown.push_back(run);
            if (run.run_type == Run::RT_Aggregate)
                continue;
            auto rate = run.counters.find("items_per_second");
            if (!run.error_occurred && rate != run.counters.end())
                m_rates[run.benchmark_name()][run.repetition_index] = rate->second.value;
        }
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    }

    void printRatios() const
    {
        std::printf("\nmedian over repetitions of (time of qvdec) / (time of the baseline), 1.00 = same speed:\n");
        for (const auto& [name, ours] : m_rates) {
            size_t at = name.find("_qvdec");
            if (at == std::string::npos)
                continue;
            for (const char* suffix : {"_openssl", "_opensslb64"}) {
                std::string baselineName = name;
                baselineName.replace(at, 6, suffix);
                auto baseline = m_rates.find(baselineName);
                if (baseline != m_rates.end())
                    printRatio(name, baselineName, ours, baseline->second);
            }
        }
    }

private:
    static void printRatio(const std::string& name, const std::string& baselineName,
                           const std::map<int64_t, double>& ours, const std::map<int64_t, double>& baseline)
    {
        std::vector<double> ratios;
        for (const auto& [repetition, rate] : ours) {
            auto other = baseline.find(repetition);
            if (other != baseline.end() && rate > 0)
                ratios.push_back(other->second / rate);
        }
        if (ratios.empty())
            return;
        const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("  %-36s vs %-36s %.3f  (%zu repetitions, %.3f .. %.3f)\n", name.c_str(), baselineName.c_str(),
                    median(ratios), ratios.size(), *lowest, *highest);
    }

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
