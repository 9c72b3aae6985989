// Several threads checking tokens and encrypting texts at once get the same
// answers as one thread does.
#include "qvdec/qvdec.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qvdec/QvTestSupport.h"

using qvtest::Bytes;

TEST(Threads, ConcurrentCallsGiveCorrectResults)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 150;
    // Tokens are issued only for a library built with the test certificate; otherwise each thread
    // only encrypts.
    const bool withTokens = qvtest::builtWithTestCertificate();

    // Tokens are made up front: each thread parses all of them in turn.
    std::vector<std::string> tokens;
    if (withTokens) {
        qvtest::TokenIssuer issuer;
        for (uint64_t i = 0; i < 8; ++i) {
            qvtest::TokenRecord record;
            record.userId = 1000 + i;
            record.field3 = static_cast<uint32_t>(i * 7);
            tokens.push_back(issuer.issue(record));
        }
    }

    // The threads increment this concurrently, so it is atomic, and it is read only after every
    // join.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own key of 16 equal bytes, so a mix-up between threads' states
            // would break their round trips.
            Bytes key(16, static_cast<unsigned char>('A' + t));
            for (int round = 0; round < kRounds; ++round) {
                if (withTokens) {
                    // Offsetting by `t` makes the threads parse different tokens in the same
                    // round.
                    size_t which = static_cast<size_t>(round + t) % tokens.size();
                    QvTokenInfo info;
                    // Each token must give back the user id and field3 it was issued with: 1000 +
                    // index and index * 7.
                    if (qvdec_parseToken(&info, tokens[which].c_str()) != 0
                        || std::string(info.userId) != std::to_string(1000 + which)
                        || info.field3 != which * 7)
                        ++failures;
                }
                std::string data = "thread " + std::to_string(t) + " round " + std::to_string(round);
                char* text = nullptr;
                char* back = nullptr;
                int backLength = 0;
                // The chain stops at the first failure, and std::free accepts the null pointers
                // left behind.
                if (qvdec_encrypt(&text, data.data(), static_cast<int>(data.size()), key.data(), 16) != 0
                    || qvdec_decrypt(&back, &backLength, text, key.data(), 16) != 0
                    || std::string(back, static_cast<size_t>(backLength)) != data)
                    ++failures;
                std::free(text);
                std::free(back);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}
