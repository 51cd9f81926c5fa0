// One AllTypes message with every field set to a value that shows its type's edge: the most
// negative and the largest integers, a GBK name, a double near its range. A seed other than 0
// moves some fields, so that messages of one capture differ.
#pragma once

#include <cstdint>
#include <cstring>

#include "decoded_messages.h"

inline AllTypes FilledAllTypes(int nSeed = 0) {
    AllTypes m{};
    m.nCommand = 0x2001;
    m.i8 = static_cast<int8_t>(-100 + nSeed);
    m.i16 = -30000;
    m.i32 = -2000000000 + nSeed;
    m.i64 = -9000000000000000000LL;
    m.u8 = 250;
    m.u16 = 65000;
    m.u32 = 4000000000U;
    m.u64 = 18000000000000000000ULL + static_cast<uint64_t>(nSeed);
    m.f32 = 3.25e-3f * static_cast<float>(nSeed + 1);
    m.f64 = -1234.5678912345 * (nSeed + 1);
    m.bFlag = true;
    m.arrCounts[0] = 7, m.arrCounts[1] = -8, m.arrCounts[2] = 9 + nSeed;
    for (int i = 0; i < 6; ++i) m.grid[i / 3][i % 3] = 0.5f * static_cast<float>(i) - 1.0f;
    m.inner = {-5, 2.5};
    m.inners[0] = {11, 1e300};
    m.inners[1] = {-12, -0.125};
    m.colour = nSeed % 2 == 0 ? COLOUR_DARK : COLOUR_GREEN;
    m.gear = Gear::Down;
    m.gears[0] = Gear::Locked, m.gears[1] = Gear::Up;
    std::memcpy(m.szName, "HQ-\xB1\xB1\xBE\xA9", 8);  // "HQ-北京" in GBK
    for (int i = 0; i < 5; ++i) m.raw[i] = static_cast<unsigned char>(0xA0 + i);
    std::memcpy(m.szTail, "tail", 5);
    return m;
}
