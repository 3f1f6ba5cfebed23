// A NUL-terminated string handed around as a bare pointer to its text, with
// a hidden header in front of the text that leads to its control block, and
// guard words on both sides of the text that catch writes past either end.
//
// Storage block of capacity C (no padding between the fields):
//   offset  0  guard word 0xABCD (32-bit, little-endian)
//   offset  4  address of the control block (64-bit)
//   offset 12  guard word
//   offset 16  text: C characters and a terminating zero
//   offset 17+C guard word
// A damaged guard or an assignment that cannot get memory ends the process
// through std::terminate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "talvern/plugin_types.h"

namespace vh {

class IMemMgr {
public:
    virtual void* Alloc(std::size_t size) = 0;                // slot 0
    virtual void* Realloc(void* block, std::size_t size) = 0;  // slot 1
    virtual void Free(void* block) = 0;                        // slot 2
    virtual void Release() = 0;                                // slot 3

protected:
    ~IMemMgr() = default;  // never deleted through this interface
};

// The C heap: malloc, realloc, free; Release does nothing.
class StringMemMgr final : public IMemMgr {
public:
    constexpr StringMemMgr() noexcept = default;
    void* Alloc(std::size_t size) override;
    void* Realloc(void* block, std::size_t size) override;
    void Free(void* block) override;
    void Release() override;
};

struct StringControlBlock {
    IMemMgr* memMgr;
    std::uint64_t length;
    std::uint64_t capacity;
    std::uint64_t growStep;
    bool ownsBuffer;
    bool ownsControlBlock;
};

class GuardedString {
public:
    static constexpr std::uint32_t kGuardWord = 0xABCD;
    static constexpr std::size_t kHeaderSize = 16;
    static constexpr std::size_t kBlockOverhead = 21;  // header, terminator, trailing guard

    GuardedString() noexcept = default;
    ~GuardedString();
    GuardedString(const GuardedString&) = delete;
    GuardedString& operator=(const GuardedString&) = delete;

    bool Reserve(std::size_t n);
    bool Reallocate(std::size_t newCapacity);
    void Assign(const def_char* src);
    const def_char* c_str() const noexcept;
    static void CheckGuards(const def_char* text);
    void Destroy();

    std::size_t length() const noexcept;
    std::size_t capacity() const noexcept;
    // The control block behind a text, or null for a null text or header.
    static StringControlBlock* ControlOf(const def_char* text) noexcept;

protected:
    def_char* m_text = nullptr;
};

// A guarded string whose first storage (capacity 256, growth step 256) lies
// inside the object itself.
class GuardedStackString : public GuardedString {
public:
    static constexpr std::size_t kInlineCapacity = 256;

    GuardedStackString() noexcept;
    ~GuardedStackString();

private:
    StringControlBlock m_inlineControl;
    unsigned char m_inlineBlock[kInlineCapacity + kBlockOverhead];
};

extern StringMemMgr g_stringMemMgr;

}  // namespace vh
