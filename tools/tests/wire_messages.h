// Messages in the styles of headers that other teams write and the simulator receives: a
// generated C library's packed structs behind a macro inside an extern "C" guard, a struct that
// travels in network byte order, and an object of a class with virtual functions. The test
// fills them and drtool catalogue lays them out from this very header.
#pragma once

#include <stdint.h>

// The whole declaration goes inside the macro, as generated C libraries spell it.
#define WIRE_PACKED(decl) decl __attribute__((__packed__))

#ifdef __cplusplus
extern "C" {
#endif

WIRE_PACKED(typedef struct wire_attitude_t {
    uint16_t command;
    uint32_t time_boot_ms;
    float roll;
    float yaw;
    float yawspeed;
    double latitude;
    uint32_t sensors_present;  // the last member: a short message misses it
})
wire_attitude_t;

#ifdef __cplusplus
}
#endif

namespace net {

struct Head {
    uint16_t command;
    uint16_t seq;
};

// Every member in network byte order: the sender swaps each one.
struct State {
    Head head;
    uint32_t version;
    double longitude;
    double latitude;
    float altitude;
    float rates[3];
    int16_t gear[2];
    uint8_t flags;
    uint64_t ticks;
};

}  // namespace net

// A second struct of the same name in another namespace: the plain name is ambiguous.
namespace other {
struct State {
    int32_t value;
};
}  // namespace other

// An object of a class hierarchy, sent as its bytes: the vtable pointer goes with it.
class Tracked {
  public:
    virtual ~Tracked() = default;
    virtual int Id() const { return id; }
    int id = 0;
};

struct Holder {
    uint16_t command;
    Tracked tracked;
};
