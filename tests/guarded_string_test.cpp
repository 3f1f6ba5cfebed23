/*
 * Tests a string whose text sits between guard values, stored either inside the object or in a
 * block from a replaceable memory manager. The tests act through the string's calls, then read its
 * control block, found from the text pointer, to see capacity, ownership and growth step. A
 * counting manager placed in that control block can refuse memory and records what was freed and
 * released. It has to be placed before the string grows and has to outlive the string. Damaged
 * guards and an assignment without memory are tried in child processes, because both end in an
 * abort.
 */
#include "components/guarded_string.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using vh::GuardedStackString;
using vh::GuardedString;
using vh::StringControlBlock;

// Counts the calls made to it; can be told to refuse memory.
class CountingMemMgr final : public vh::IMemMgr {
public:
    // ReallocFails refuses a resize but still grants a new block, which lets a test reach the path
    // that allocates, copies and frees. NothingAvailable refuses both.
    enum class Mode { Normal, ReallocFails, NothingAvailable };

    void* Alloc(std::size_t size) override {
        ++allocs;
        return mode == Mode::NothingAvailable ? nullptr : std::malloc(size);
    }
    void* Realloc(void* block, std::size_t size) override {
        ++reallocs;
        // Null is returned without touching the block, as std::realloc does on failure, so the
        // caller still owns the old one.
        return mode == Mode::Normal ? std::realloc(block, size) : nullptr;
    }
    void Free(void* block) override {
        ++frees;
        // Kept for comparing addresses; the block is gone once it is freed, so nothing may read
        // through this pointer.
        lastFreed = block;
        std::free(block);
    }
    void Release() override { ++releases; }

    Mode mode = Mode::Normal;
    int allocs = 0;
    int reallocs = 0;
    int frees = 0;
    int releases = 0;
    const void* lastFreed = nullptr;
};

// Gives access to the live state, writable even through a const string. A heap string gets its
// control block with its first reservation, so reserve or assign before calling this on one.
StringControlBlock& Control(const GuardedString& s) { return *GuardedString::ControlOf(s.c_str()); }

// Replaces the pointer alone: no block moves from the old manager to the new one. Call it while
// the text is still inline, or a block obtained from one manager would be freed through the other.
// The manager is not owned; declare it before the string, whose destructor still calls it.
void UseMemMgr(GuardedString& s, vh::IMemMgr& mm) { Control(s).memMgr = &mm; }

TEST(GuardedStackString, StartsInlineAndEmpty) {
    GuardedStackString s;
    const StringControlBlock& c = Control(s);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(c.memMgr, &vh::g_stringMemMgr);
    EXPECT_EQ(c.length, 0u);
    EXPECT_EQ(c.capacity, 256u);
    EXPECT_EQ(c.growStep, 256u);
    EXPECT_FALSE(c.ownsBuffer);
    EXPECT_FALSE(c.ownsControlBlock);
}

TEST(GuardedStackString, AssignKeepsPathsOfUpTo256CharactersInline) {
    GuardedStackString s;
    const def_char* inlineText = s.c_str();
    // Capacity counts characters without the terminator, so 256 still fit inline and 257 is the
    // first length that needs a block.
    const std::string inlinePath(256, 'x');
    s.Assign(inlinePath.c_str());
    // Two pointers compare by address, which shows that the text did not move; against a
    // std::string the next check compares contents.
    EXPECT_EQ(s.c_str(), inlineText);
    EXPECT_EQ(s.c_str(), inlinePath);
    EXPECT_EQ(s.length(), 256u);
    EXPECT_FALSE(Control(s).ownsBuffer);

    const std::string longPath(257, 'y');
    s.Assign(longPath.c_str());
    EXPECT_NE(s.c_str(), inlineText);
    EXPECT_EQ(s.c_str(), longPath);
    EXPECT_EQ(s.capacity(), 512u);
    EXPECT_TRUE(Control(s).ownsBuffer);

    s.Assign(nullptr);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s.length(), 0u);
}

struct Growth {
    const char* label;
    bool stack;
    std::size_t startCapacity;  // 0: as constructed
    std::size_t reserve;
    std::size_t expected;
};

TEST(GuardedString, ReserveGrowsByItsPolicy) {
    // The rows fit growth by the current capacity, at least the step and at most 1024, or up to
    // the requested size where that is larger. From 2048 the increment stops at 1024, giving 3072,
    // so a request for 5000 gets exactly 5000. A null handle grows from 0, so 10 gives the step of
    // 64 while 100 gives 100.
    const std::vector<Growth> cases = {
        {"stack, 256 fits", true, 0, 256, 256},
        {"stack, 257 doubles", true, 0, 257, 512},
        {"stack, 700 beyond the double", true, 0, 700, 700},
        {"null, floor of 64", false, 0, 10, 64},
        {"null, 100", false, 0, 100, 100},
        {"step 64, 1000 doubles", false, 1000, 1001, 2000},
        {"step 64, 1024 adds 1024", false, 1024, 1025, 2048},
        {"step 64, 2048 to 5000", false, 2048, 5000, 5000},
        {"within capacity", false, 1000, 1000, 1000},
    };
    for (const Growth& c : cases) {
        SCOPED_TRACE(c.label);
        GuardedStackString stack;
        GuardedString heap;
        GuardedString& s = c.stack ? static_cast<GuardedString&>(stack) : heap;
        if (c.startCapacity != 0) {
            // Reallocate sets the exact capacity without rounding by the growth step, so the row
            // starts from the number it names. The four characters assigned next fit and leave it
            // unchanged.
            ASSERT_TRUE(s.Reallocate(c.startCapacity));
            s.Assign("kept");
        }
        const def_char* before = s.c_str();
        ASSERT_TRUE(s.Reserve(c.reserve));
        EXPECT_EQ(s.capacity(), c.expected);
        // These rows need no growth, so the text must stay where it was. For the others the
        // address is not checked, since a resize may or may not move a block.
        if (c.expected == c.startCapacity || (c.stack && c.expected == 256)) {
            EXPECT_EQ(s.c_str(), before);
        }
        if (c.startCapacity != 0) {
            EXPECT_STREQ(s.c_str(), "kept");
            EXPECT_EQ(s.length(), 4u);
            EXPECT_EQ(Control(s).growStep, 64u);
        }
        // The whole new block is framed: the check passes at its far end.
        GuardedString::CheckGuards(s.c_str());
        // This index is the terminator's slot, one past the last usable character and just before
        // the trailing guard.
        EXPECT_EQ(s.c_str()[s.capacity()], '\0');
    }
}

TEST(GuardedString, NullHandleReadsAsEmptyText) {
    GuardedString s;
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s.length(), 0u);
    GuardedString::CheckGuards(nullptr);
    s.Destroy();
    EXPECT_STREQ(s.c_str(), "");
}

TEST(GuardedString, FirstReservationCreatesAHeapControlBlock) {
    GuardedString s;
    ASSERT_TRUE(s.Reserve(10));
    const StringControlBlock& c = Control(s);
    EXPECT_EQ(c.memMgr, &vh::g_stringMemMgr);
    EXPECT_EQ(c.capacity, 64u);
    EXPECT_EQ(c.growStep, 64u);
    EXPECT_TRUE(c.ownsBuffer);
    EXPECT_TRUE(c.ownsControlBlock);
    EXPECT_STREQ(s.c_str(), "");
}

TEST(GuardedString, ShrinkingCutsTheText) {
    GuardedString s;
    s.Assign("hello world");
    // Eleven characters are cut to five, and the terminator and trailing guard have to follow to
    // the new end.
    ASSERT_TRUE(s.Reallocate(5));
    EXPECT_STREQ(s.c_str(), "hello");
    EXPECT_EQ(s.length(), 5u);
    GuardedString::CheckGuards(s.c_str());
}

TEST(GuardedString, SizesThatWrapAroundAreRefused) {
    GuardedStackString stack;
    stack.Assign("abc");
    const def_char* before = stack.c_str();
    EXPECT_FALSE(stack.Reserve(SIZE_MAX));
    // The framing adds at least 21 bytes: 16 before the text, one terminator and 4 behind it.
    // SIZE_MAX - 20 plus 21 wraps to 0, so an unchecked sum would request far too small a block.
    EXPECT_FALSE(stack.Reallocate(SIZE_MAX - 20));
    EXPECT_EQ(stack.c_str(), before);
    EXPECT_STREQ(stack.c_str(), "abc");
    EXPECT_EQ(stack.capacity(), 256u);

    // A growth that wraps around would shrink the string instead.
    Control(stack).growStep = SIZE_MAX;
    // 256 plus SIZE_MAX wraps to 255, less than the capacity already held.
    EXPECT_FALSE(stack.Reserve(300));
    EXPECT_EQ(stack.c_str(), before);
    EXPECT_EQ(stack.capacity(), 256u);

    GuardedString heap;
    EXPECT_FALSE(heap.Reserve(SIZE_MAX));
    EXPECT_EQ(heap.capacity(), 0u);
    EXPECT_STREQ(heap.c_str(), "");
}

struct Disposal {
    const char* label;
    bool grow;
    int frees;
};

TEST(GuardedStackString, DestructionFreesOnlyAGrownBlockAndReleasesOnce) {
    const std::vector<Disposal> cases = {{"never grew", false, 0}, {"grew", true, 1}};
    for (const Disposal& c : cases) {
        SCOPED_TRACE(c.label);
        CountingMemMgr mm;
        const void* block = nullptr;
        {
            GuardedStackString s;
            UseMemMgr(s, mm);
            if (c.grow) {
                s.Assign(std::string(300, 'z').c_str());
                ASSERT_TRUE(Control(s).ownsBuffer);
            }
            // Taken while the string is alive. An allocation starts kHeaderSize before the text,
            // and that start is what Free must receive. If the string never grew, the value is not
            // compared.
            block = s.c_str() - GuardedString::kHeaderSize;
        }
        EXPECT_EQ(mm.frees, c.frees);
        // The manager is released once even if it never supplied a block.
        EXPECT_EQ(mm.releases, 1);
        if (c.grow) {
            EXPECT_EQ(mm.lastFreed, block);
        }
    }
}

TEST(GuardedStackString, ExplicitDestroyLeavesNothingForTheDestructor) {
    CountingMemMgr mm;
    {
        GuardedStackString s;
        UseMemMgr(s, mm);
        s.Assign(std::string(300, 'z').c_str());
        s.Destroy();
        EXPECT_STREQ(s.c_str(), "");
        EXPECT_EQ(mm.frees, 1);
        EXPECT_EQ(mm.releases, 1);
    }
    EXPECT_EQ(mm.frees, 1);
    EXPECT_EQ(mm.releases, 1);
}

TEST(GuardedStackString, ReallocationWithoutMemoryLeavesTheStringAsItWas) {
    CountingMemMgr mm;
    GuardedStackString s;
    UseMemMgr(s, mm);
    s.Assign("inline");
    const def_char* inlineText = s.c_str();

    mm.mode = CountingMemMgr::Mode::NothingAvailable;
    // Reallocate and Reserve report a refusal by returning false. Assign would abort, so this test
    // calls it only while memory is available.
    EXPECT_FALSE(s.Reallocate(1000));
    EXPECT_FALSE(s.Reserve(1000));
    EXPECT_EQ(s.c_str(), inlineText);
    EXPECT_STREQ(s.c_str(), "inline");
    EXPECT_EQ(s.capacity(), 256u);
    EXPECT_FALSE(Control(s).ownsBuffer);

    mm.mode = CountingMemMgr::Mode::Normal;
    s.Assign(std::string(300, 'h').c_str());
    const def_char* heapText = s.c_str();
    mm.mode = CountingMemMgr::Mode::NothingAvailable;
    EXPECT_FALSE(s.Reallocate(2000));
    EXPECT_EQ(s.c_str(), heapText);
    EXPECT_EQ(s.c_str(), std::string(300, 'h'));
    EXPECT_EQ(s.capacity(), 512u);
    // The old block must stay until a replacement exists; freeing it early would lose the text.
    EXPECT_EQ(mm.frees, 0);
    GuardedString::CheckGuards(s.c_str());
    mm.mode = CountingMemMgr::Mode::Normal;
}

TEST(GuardedStackString, FailedResizeFallsBackToANewBlock) {
    CountingMemMgr mm;
    GuardedStackString s;
    UseMemMgr(s, mm);
    s.Assign(std::string(300, 'r').c_str());
    const void* oldBlock = s.c_str() - GuardedString::kHeaderSize;

    mm.mode = CountingMemMgr::Mode::ReallocFails;
    ASSERT_TRUE(s.Reallocate(3000));
    EXPECT_EQ(s.c_str(), std::string(300, 'r'));
    EXPECT_EQ(s.capacity(), 3000u);
    // With the resize refused, the text is copied into a new block and the old one is then freed,
    // exactly once.
    EXPECT_EQ(mm.frees, 1);
    EXPECT_EQ(mm.lastFreed, oldBlock);
    GuardedString::CheckGuards(s.c_str());
    mm.mode = CountingMemMgr::Mode::Normal;
}

class GuardedStringDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary afresh for a death test instead of continuing in a
    // plain fork, so the child does not depend on the state of other threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Flips bits of one byte at `offset` from the text; a second call repairs it.
void Damage(const GuardedString& s, std::ptrdiff_t offset) {
    // Exclusive or with a nonzero value changes the byte whatever it held, so the damage cannot
    // match the right guard value.
    const_cast<def_char*>(s.c_str())[offset] ^= 0x5a;
}

TEST_F(GuardedStringDeathTest, DamagedGuardEndsTheProcess) {
    struct Case {
        const char* label;
        bool grow;
        std::ptrdiff_t offset;  // from the text; 257 is the trailing guard of the inline block
    };
    // Each guard is 4 bytes, tried at its first and last byte. The leading ones cover -16 to -13
    // and -4 to -1; the trailing one follows capacity plus terminator, 256 + 1 = 257 inline and
    // 512 + 1 = 513 once grown.
    const std::vector<Case> cases = {
        {"first leading guard", false, -16}, {"first leading guard, last byte", false, -13},
        {"second leading guard", false, -4}, {"second leading guard, last byte", false, -1},
        {"trailing guard", false, 257},      {"trailing guard, last byte", false, 260},
        {"trailing guard of a grown block", true, 513},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto damage = [&c](GuardedStackString& s) {
            // Growth comes first because Assign checks the guards itself and offset 513 lies
            // beyond the inline block.
            if (c.grow) s.Assign(std::string(300, 'g').c_str());
            Damage(s, c.offset);
        };
        EXPECT_EXIT(
            {
                GuardedStackString s;
                damage(s);
                s.Assign("next");
                Damage(s, c.offset);  // repaired: only Assign may have noticed
            },
            ::testing::KilledBySignal(SIGABRT), "")
            << "checked by Assign";
        // Nothing uses the string after the damage, so the abort has to come from its destructor
        // at the closing brace.
        EXPECT_EXIT(
            {
                GuardedStackString s;
                damage(s);
            },
            ::testing::KilledBySignal(SIGABRT), "")
            << "checked by the destructor";
    }
}

TEST_F(GuardedStringDeathTest, AssignWithoutMemoryEndsTheProcess) {
    EXPECT_EXIT(
        {
            CountingMemMgr mm;
            mm.mode = CountingMemMgr::Mode::NothingAvailable;
            GuardedStackString s;
            UseMemMgr(s, mm);
            s.Assign(std::string(300, 'n').c_str());
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
