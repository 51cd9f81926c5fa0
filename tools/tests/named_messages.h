// Network structs named as C headers name them: a typedef of an untagged struct, a typedef of a
// tagged one, a typedef'd struct as a member, and C++ aliases; with an anonymous struct and an
// anonymous union among the members, which lend their fields to the struct that holds them.
#pragma once

#include <stdint.h>

typedef struct {
    uint16_t length;
    uint8_t type;
    uint8_t version;
} pdu_header_t;

typedef struct pdu_tag {
    pdu_header_t header;
    uint32_t entity;
    __extension__ struct {
        int16_t x;
        int16_t y;
    };
    union {
        uint32_t word;
        uint16_t halves[2];
    };
    double time;
} pdu_t;

#ifdef __cplusplus
namespace named {
using pdu_alias = pdu_t;
using header_alias = pdu_header_t;
}  // namespace named
#endif
