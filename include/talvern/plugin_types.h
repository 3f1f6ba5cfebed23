// Basic types shared by the server and its plugins: the interface string
// character, interface identifiers and result codes.
#pragma once

#include <cstdint>
#include <cstring>

typedef char def_char;

// A 16-byte interface identifier, always passed by pointer.
struct IID {
    unsigned char bytes[16];
};

inline constexpr IID IID_IVhBaseInterface = {
    {0xb3, 0x1a, 0x55, 0x66, 0xa3, 0xfc, 0x90, 0xbc, 0x5f, 0x42, 0xc5, 0xf7, 0x92, 0xe2, 0x4b, 0x51}};
inline constexpr IID IID_IServMain = {
    {0x00, 0x33, 0xe8, 0xc0, 0x26, 0x34, 0x02, 0xab, 0x2f, 0x48, 0x82, 0x84, 0x96, 0x9a, 0x67, 0x17}};
inline constexpr IID IID_IServPlugin = {
    {0x23, 0x23, 0x4e, 0x41, 0xd0, 0x04, 0x33, 0x98, 0x76, 0x41, 0x88, 0x7c, 0x5d, 0x82, 0x52, 0xe9}};

// Bytes 0..7 and 8..15 of an identifier as little-endian 64-bit words.
inline std::uint64_t IidLow(const IID& iid) {
    std::uint64_t w;
    std::memcpy(&w, iid.bytes, 8);
    return w;
}
inline std::uint64_t IidHigh(const IID& iid) {
    std::uint64_t w;
    std::memcpy(&w, iid.bytes + 8, 8);
    return w;
}
inline bool IidEqual(const IID& a, const IID& b) {
    return IidLow(a) == IidLow(b) && IidHigh(a) == IidHigh(b);
}

enum : int {
    RESULT_OK = 0,
    RESULT_FAILURE = -1,
    RESULT_NOT_FOUND = 2,
    RESULT_FUNCTION_FAILED = 1627,
    RESULT_NO_INTERFACE = static_cast<int>(0x80070278u),
};
