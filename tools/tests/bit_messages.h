// Bit-fields as other teams' headers hold them: a status byte written for either byte order in
// the way network headers are, then flags packed into a byte, a signed field, a field over a
// byte boundary, and an unnamed one that only pads. Plain C types only, so that the header
// parses for any target; the test lays it out from this very header.
#pragma once

// Its nibbles are the same bytes on the wire for either order, as <linux/ip.h>'s are. The
// order is asked in an #elif that goes on over three lines, which clang-format would join.
// clang-format off
struct OrderedStatus {
    unsigned char head;
#if defined(BIT_MESSAGES_UNORDERED)
    unsigned char both;
#elif defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == \
    __ORDER_LITTLE_ENDIAN__
    unsigned char low : 4, high : 4;
#else
    unsigned char high : 4, low : 4;
#endif
};
// clang-format on

struct BitFlags {
    unsigned char kind : 3;
    unsigned char on : 1;
    signed char delta : 4;
    unsigned short level : 10;  // over the byte boundary
    unsigned short mode : 6;
    int big : 20;
    unsigned int : 4;
    unsigned int tail : 8;
};
