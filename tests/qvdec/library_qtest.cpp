// libqvdec as a host loads it: exactly three exported functions, the needed
// libraries, repeated load and unload with threads around, and a build whose
// certificate does not load.
#include "qvdec/qvdec.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/qvdec/QvTestSupport.h"
#include "tests/support/Captured.h"

using qvtest::Bytes;
using test_support::CapturedStdout;

namespace {

using ParseToken = int (*)(QvTokenInfo*, const char*);
using Encrypt = int (*)(char**, const char*, int, const unsigned char*, int);
using Decrypt = int (*)(char**, int*, const char*, const unsigned char*, int);

// The lines of a command's output that match `keep`, reduced to their word at `column`.
std::set<std::string> commandColumn(const std::string& command, const char* keep, int column)
{
    // Runs `command` with popen and keeps the lines containing `keep`, or all lines when it is
    // null. It splits each kept line on blanks, tabs and brackets and collects the word at the
    // zero-based `column`. A readelf line "0x1 (NEEDED) Shared library: [libc.so.6]" splits into
    // 0x1, (NEEDED), Shared, library: and libc.so.6, so column 4 is the name.
    std::set<std::string> words;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return words;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        if (keep != nullptr && std::strstr(line, keep) == nullptr)
            continue;
        char* word = std::strtok(line, " \t\n[]");
        for (int i = 0; word != nullptr && i < column; ++i)
            word = std::strtok(nullptr, " \t\n[]");
        if (word != nullptr)
            words.insert(word);
    }
    pclose(pipe);
    return words;
}

// Opened library and its three functions.
struct Library {
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails in dlopen.
    // RTLD_LOCAL keeps the library's symbols out of global lookup. On failure the function
    // pointers stay null.
    explicit Library(const char* path)
        : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle == nullptr)
            return;
        parseToken = reinterpret_cast<ParseToken>(dlsym(handle, "qvdec_parseToken"));
        encrypt = reinterpret_cast<Encrypt>(dlsym(handle, "qvdec_encrypt"));
        decrypt = reinterpret_cast<Decrypt>(dlsym(handle, "qvdec_decrypt"));
    }

    // Round trip of `data` under one key; true when it comes back unchanged.
    bool roundTrips(const std::string& data) const
    {
        const Bytes key = qvtest::fromText("0123456789abcdef");
        char* text = nullptr;
        char* back = nullptr;
        int backLength = 0;
        // The && chain stops at the first failing call; std::free accepts the null pointers left
        // behind.
        bool same = encrypt(&text, data.data(), static_cast<int>(data.size()), key.data(), 16) == 0
                    && decrypt(&back, &backLength, text, key.data(), 16) == 0
                    && std::string(back, static_cast<size_t>(backLength)) == data;
        std::free(text);
        std::free(back);
        return same;
    }

    // Library has no destructor, so each test closes the handle with dlclose itself.
    void* handle;
    ParseToken parseToken = nullptr;
    Encrypt encrypt = nullptr;
    Decrypt decrypt = nullptr;
};

}  // namespace

TEST(Library, ExportsExactlyTheThreeFunctions)
{
    std::set<std::string> defined =
        commandColumn(std::string("nm -D --defined-only ") + QVDEC_LIBRARY_PATH, nullptr, 2);
    EXPECT_EQ(defined, (std::set<std::string>{"qvdec_decrypt", "qvdec_encrypt", "qvdec_parseToken"}));
}

TEST(Library, NeedsOnlyTheCLibraryAndLibcrypto)
{
    std::set<std::string> needed =
        commandColumn(std::string("readelf -d ") + QVDEC_LIBRARY_PATH, "(NEEDED)", 4);
    needed.erase("libasan.so.8");  // the runtimes a sanitizer build adds
    needed.erase("libubsan.so.1");
    EXPECT_EQ(needed, (std::set<std::string>{"libc.so.6", "libcrypto.so.3"}));
}

TEST(Library, LoadsAndUnloadsRepeatedly)
{
    // Tokens are checked only when the library was built with the test certificate, since other
    // tokens would not verify.
    const bool withTokens = qvtest::builtWithTestCertificate();
    std::string token;
    if (withTokens) {
        qvtest::TokenRecord record;
        record.userId = 5;
        token = qvtest::TokenIssuer().issue(record);
    }
    for (int round = 0; round < 3; ++round) {
        Library library(QVDEC_LIBRARY_PATH);
        ASSERT_NE(library.handle, nullptr) << dlerror();
        ASSERT_NE(library.parseToken, nullptr);
        ASSERT_NE(library.encrypt, nullptr);
        ASSERT_NE(library.decrypt, nullptr);
        // These internal names must not be reachable through dlsym on the handle.
        for (const char* hidden : {"b64AlterEncode", "b64AlterDecode", "qvdec_init", "qvdec_fini",
                                   "qv_recoverContext", "qv_marker", "qv_scrambledCertificate"})
            EXPECT_EQ(dlsym(library.handle, hidden), nullptr) << hidden;

        QvTokenInfo info;
        if (withTokens) {
            EXPECT_EQ(library.parseToken(&info, token.c_str()), 0);
            EXPECT_STREQ(info.userId, "5");
        }
        EXPECT_TRUE(library.roundTrips("main thread"));

        // One thread ends while the library is loaded, one only after unloading:
        // both made their own contexts.
        std::mutex mutex;
        std::condition_variable changed;
        bool isUnloaded = false;
        bool lateDone = false;   // both guarded by mutex
        bool earlyDone = false;
        std::thread early([&] { earlyDone = library.roundTrips("early thread"); });
        early.join();
        EXPECT_TRUE(earlyDone);
        bool lateRoundTripped = false;
        // The late thread finishes its round trip while the library is loaded, then blocks until
        // it is unloaded, so its thread ends only after dlclose.
        std::thread late([&] {
            bool same = library.roundTrips("late thread");
            std::unique_lock<std::mutex> lock(mutex);
            lateRoundTripped = same;
            lateDone = true;
            changed.notify_all();
            changed.wait(lock, [&] { return isUnloaded; });
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate guards against spurious wakeups; the result is read under the same
            // mutex that the thread wrote it under.
            changed.wait(lock, [&] { return lateDone; });
            EXPECT_TRUE(lateRoundTripped);
        }

        EXPECT_EQ(dlclose(library.handle), 0);
        // RTLD_NOLOAD returns null only when the library is no longer resident, so this proves
        // that dlclose really unloaded it.
        EXPECT_EQ(dlopen(QVDEC_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
        {
            std::lock_guard<std::mutex> lock(mutex);
            isUnloaded = true;
        }
        changed.notify_all();
        late.join();
    }
}

TEST(Library, WithoutItsCertificateOnlyTokensFail)
{
    CapturedStdout capture;
    Library library(QVDEC_BROKEN_LIBRARY_PATH);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    // The broken build prints its complaint while loading, before any call.
    EXPECT_EQ(capture.take(), "unable to load certificate\n");

    CapturedStdout tokenCapture;
    QvTokenInfo info;
    qvtest::TokenRecord record;
    // Tokens fail with 6, while encryption, which needs no certificate, still works.
    EXPECT_EQ(library.parseToken(&info, qvtest::TokenIssuer().issue(record).c_str()), 6);
    EXPECT_EQ(tokenCapture.take(), "error: parseToken failed.\n");
    EXPECT_TRUE(library.roundTrips("texts need no certificate"));
    EXPECT_EQ(dlclose(library.handle), 0);
}
