#include "Common/Threading/ThreadTss.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(ThreadSpecificPtrTest, EachThreadSeesOnlyItsOwnValue)
{
    ThreadSpecificPtr slot;
    ASSERT_TRUE(slot.IsValid());
    EXPECT_EQ(slot.Get(), nullptr);
    int mine = 1, theirs = 2;
    slot.Set(&mine);
    void* seenBeforeSet = &theirs;
    void* seenAfterSet = nullptr;
    std::thread other([&] {
        seenBeforeSet = slot.Get();
        slot.Set(&theirs);
        seenAfterSet = slot.Get();
    });
    other.join();
    EXPECT_EQ(seenBeforeSet, nullptr);
    EXPECT_EQ(seenAfterSet, &theirs);
    EXPECT_EQ(slot.Get(), &mine);
}

TEST(ThreadSpecificPtrTest, KeysAreReleasedWithTheSlot)
{
    // Far more slots than the system has keys (PTHREAD_KEYS_MAX is 1024): only works if each is freed.
    for (int i = 0; i < 4096; ++i) {
        ThreadSpecificPtr* slot = ONEW ThreadSpecificPtr();
        ASSERT_TRUE(slot->IsValid()) << "slot " << i;
        delete slot;
    }
}

TEST(ThreadSpecificPtrTest, SlotWithoutKeyDoesNothing)
{
    // Use up every key, then one more slot cannot get one.
    std::vector<ThreadSpecificPtr*> slots;
    for (;;) {
        ThreadSpecificPtr* slot = ONEW ThreadSpecificPtr();
        if (!slot->IsValid()) {
            int value = 7;
            slot->Set(&value);
            EXPECT_EQ(slot->Get(), nullptr);
            delete slot;  // deletes no key
            break;
        }
        slots.push_back(slot);
        ASSERT_LT(slots.size(), 100000u);
    }
    // The keys of the others still work after the failed slot was deleted.
    int value = 9;
    slots.front()->Set(&value);
    EXPECT_EQ(slots.front()->Get(), &value);
    for (ThreadSpecificPtr* slot : slots)
        delete slot;
}
