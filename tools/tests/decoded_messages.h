// Messages of every kind of member that a catalogue lays out, for the decoding tests: the test
// host fills them and the catalogue is made from this very header, so the compiler that built
// the test is the judge of every offset.
#pragma once

#include <stdint.h>

enum Colour { COLOUR_RED = 1, COLOUR_GREEN = 2, COLOUR_DARK = -3 };
enum class Gear : uint16_t { Up = 0, Down = 0x8000, Locked = 0xFFFF };

struct Inner {
    int16_t nA;
    double dB;  // padded to its alignment
};

// Unpacked: the compiler pads between the members.
struct AllTypes {
    uint16_t nCommand;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    float f32;
    double f64;
    bool bFlag;
    int32_t arrCounts[3];
    float grid[2][3];
    Inner inner;
    Inner inners[2];
    Colour colour;
    Gear gear;
    Gear gears[2];
    char szName[12];  // GBK
    unsigned char raw[5];
    char szTail[6];  // the last member: a short message misses it first
};

#pragma pack(push, 1)
// Packed, as on the wire: no padding at all.
struct PackedTypes {
    uint16_t nCommand;
    uint8_t nSmall;
    double dValue;
    int32_t nCount;
    Inner inner;  // laid out unpacked inside, as the compiler does
    uint64_t u64;
    char szText[9];
};
#pragma pack(pop)

#pragma pack(push, 2)
struct PackedTwo {
    uint16_t nCommand;
    uint8_t nByte;
    int64_t i64;  // at offset 4 under pack(2)
    float f32;
};
#pragma pack(pop)
