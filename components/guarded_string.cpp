/*
 * Keeps a C string in a block framed by guard words, so that a write running over either end is
 * noticed and ends the process. The characters follow a header holding a pointer to a control
 * block, through which length, capacity and memory manager are found from the text pointer alone.
 * Assign grows the block through Reserve and Reallocate and then checks the guards; the
 * destructors check them again before Destroy gives the memory back. The stack variant starts in a
 * buffer inside the object and moves to the heap when the text outgrows it.
 */
#include "components/guarded_string.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace vh {

StringMemMgr g_stringMemMgr;

void* StringMemMgr::Alloc(std::size_t size) { return std::malloc(size); }
void* StringMemMgr::Realloc(void* block, std::size_t size) { return std::realloc(block, size); }
void StringMemMgr::Free(void* block) { std::free(block); }
// Destroy calls this for each string it tears down; the manager is one shared global, so there is
// nothing to give back.
void StringMemMgr::Release() {}

namespace {

void WriteGuard(unsigned char* at) {
    // Copied bytewise because the trailing guard lands wherever the capacity puts it, often not
    // aligned for a 32-bit word.
    const std::uint32_t guard = GuardedString::kGuardWord;
    std::memcpy(at, &guard, sizeof guard);
}

bool GuardIntact(const unsigned char* at) {
    std::uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word == GuardedString::kGuardWord;
}

// Header, terminator and trailing guard of a block of `capacity` characters.
void WriteFrame(unsigned char* block, StringControlBlock* control, std::size_t capacity) {
    WriteGuard(block);
    std::memcpy(block + 4, &control, sizeof control);
    WriteGuard(block + 12);
    unsigned char* text = block + GuardedString::kHeaderSize;
    text[capacity] = 0;
    WriteGuard(text + capacity + 1);
}

}  // namespace

StringControlBlock* GuardedString::ControlOf(const def_char* text) noexcept {
    if (text == nullptr) return nullptr;
    StringControlBlock* control;
    // The pointer sits between the two front guards, 4 bytes into the block and 12 before the
    // text.
    std::memcpy(&control, text - 12, sizeof control);
    return control;
}

GuardedString::~GuardedString() {
    CheckGuards(m_text);
    Destroy();
}

const def_char* GuardedString::c_str() const noexcept { return m_text != nullptr ? m_text : ""; }

std::size_t GuardedString::length() const noexcept {
    const StringControlBlock* control = ControlOf(m_text);
    return control != nullptr ? control->length : 0;
}

std::size_t GuardedString::capacity() const noexcept {
    const StringControlBlock* control = ControlOf(m_text);
    return control != nullptr ? control->capacity : 0;
}

bool GuardedString::Reserve(std::size_t n) {
    const StringControlBlock* control = ControlOf(m_text);
    if (control == nullptr) return Reallocate(std::max<std::size_t>(n, 64));
    const std::size_t current = control->capacity;
    if (current >= n && current != 0) return true;
    // Here either n exceeds current or current is 0, so the subtraction cannot wrap.
    const std::size_t step = std::max<std::size_t>(n - current, control->growStep);
    // Doubles at least up to 1023 characters, then adds at least 1024. With a grow step of 64,
    // capacity 64 asked for 100 becomes 128, and 2048 asked for 2049 becomes 3072.
    const std::size_t growth = current > 1023 ? std::max<std::size_t>(step, 1024) : std::max(step, current);
    if (growth > SIZE_MAX - current) return false;
    return Reallocate(current + growth);
}

bool GuardedString::Reallocate(std::size_t newCapacity) {
    // A block size that wraps around would be smaller than the text it must hold.
    if (newCapacity > SIZE_MAX - kBlockOverhead) return false;
    const std::size_t size = newCapacity + kBlockOverhead;
    StringControlBlock* control = ControlOf(m_text);
    StringControlBlock* created = nullptr;
    if (control == nullptr) {
        created = new StringControlBlock{&g_stringMemMgr, 0, 0, 64, false, true};
        control = created;
    }
    IMemMgr* mm = control->memMgr;
    unsigned char* oldBlock =
        created == nullptr ? reinterpret_cast<unsigned char*>(m_text) - kHeaderSize : nullptr;
    const std::size_t oldSize = control->capacity + kBlockOverhead;
    unsigned char* block = nullptr;

    if (control->ownsBuffer) {
        block = static_cast<unsigned char*>(mm->Realloc(oldBlock, size));
        // A failed Realloc leaves the old block valid, so its content can still be copied into a
        // fresh one.
        if (block == nullptr) {
            block = static_cast<unsigned char*>(mm->Alloc(size));
            if (block != nullptr) {
                std::memcpy(block, oldBlock, std::min(oldSize, size));
                mm->Free(oldBlock);
            }
        }
    } else {
        // The current buffer, if any, is not the manager's to resize or free, so it is only copied
        // from.
        block = static_cast<unsigned char*>(mm->Realloc(nullptr, size));
        if (block == nullptr) block = static_cast<unsigned char*>(mm->Alloc(size));
        if (block != nullptr) {
            std::memset(block, 0, size);
            if (oldBlock != nullptr) std::memcpy(block, oldBlock, std::min(oldSize, size));
        }
    }
    if (block == nullptr) {
        delete created;
        return false;
    }

    // The copied bytes hold the old trailing guard at the old capacity, so the frame must be
    // written again for the new one.
    WriteFrame(block, control, newCapacity);
    m_text = reinterpret_cast<def_char*>(block + kHeaderSize);
    control->capacity = newCapacity;
    control->ownsBuffer = true;
    control->length = std::min<std::uint64_t>(control->length, newCapacity);
    return true;
}

void GuardedString::Assign(const def_char* src) {
    const std::size_t n = src != nullptr ? std::strlen(src) : 0;
    if (!Reserve(n)) std::terminate();
    StringControlBlock* control = ControlOf(m_text);
    if (n > control->capacity) std::terminate();
    // src may point into this string: it then fits the capacity, Reserve leaves the block in
    // place, and memmove copes with the overlap.
    if (n != 0) std::memmove(m_text, src, n);
    control->length = n;
    m_text[n] = 0;
    CheckGuards(m_text);
}

void GuardedString::CheckGuards(const def_char* text) {
    const StringControlBlock* control = ControlOf(text);
    if (control == nullptr) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // The front guards come first: if they are damaged, the control pointer between them may be
    // too, and the last check reads the capacity through it.
    if (!GuardIntact(bytes - 16) || !GuardIntact(bytes - 4)) std::terminate();
    if (!GuardIntact(bytes + control->capacity + 1)) std::terminate();
}

void GuardedString::Destroy() {
    // Fetched before the buffer is freed, since the pointer is stored in that buffer's header.
    StringControlBlock* control = ControlOf(m_text);
    if (control != nullptr) {
        IMemMgr* mm = control->memMgr;
        if (control->ownsBuffer) mm->Free(m_text - kHeaderSize);
        mm->Release();
        if (control->ownsControlBlock) delete control;
    }
    m_text = nullptr;
}

GuardedStackString::GuardedStackString() noexcept
    : m_inlineControl{&g_stringMemMgr, 0, kInlineCapacity, 256, false, false} {
    WriteFrame(m_inlineBlock, &m_inlineControl, kInlineCapacity);
    m_inlineBlock[kHeaderSize] = 0;
    m_text = reinterpret_cast<def_char*>(m_inlineBlock + kHeaderSize);
}

// Must tear down here, while the inline buffer and control block still exist; the null text it
// leaves makes the base destructor do nothing.
GuardedStackString::~GuardedStackString() {
    CheckGuards(m_text);
    Destroy();
}

}  // namespace vh
