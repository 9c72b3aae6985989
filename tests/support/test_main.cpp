// Entry point of every test program. Listing the tests leaves without running static destructors, so
// that the allocation tracker's exit report does not mix with the list that CTest reads.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    bool listing = testing::GTEST_FLAG(list_tests);
    int result = RUN_ALL_TESTS();
    if (listing) {
        fflush(stdout);
        _exit(result);
    }
    return result;
}
