// Messages of the simulator's networks, as the demonstration host sends them. drtool makes its
// catalogue from this header (scripts/demo):
//   drtool catalogue examples/sim_messages.h --bind-file examples/sim_messages.bind -o cat.json
#pragma once

#include <stdint.h>

// Every message starts with this header; its first two bytes are the command number.
struct MsgHeader {
    uint16_t nCommand;
    uint8_t nSender;  // station number
    uint8_t nFlags;
    uint32_t nSeq;
};

enum FlightMode : uint8_t {
    MODE_GROUND = 0,
    MODE_TAKEOFF = 1,
    MODE_CRUISE = 2,
    MODE_COMBAT = 3,
    MODE_LANDING = 4,
};

struct GeoPos {
    double lat;  // degrees
    double lon;  // degrees
    float alt;   // metres above sea level
};

// 0x2001, UDP input: the own ship's state, 50 times a second.
struct OwnshipState {
    MsgHeader head;
    GeoPos pos;
    float speed;    // m/s
    float heading;  // degrees
    float pitch, roll;
    FlightMode mode;
    uint8_t nFuelPct;
    int16_t arrEngineRpm[2];
    char szCallsign[16];  // GBK
};

enum ContactClass { CONTACT_UNKNOWN = 0, CONTACT_FRIEND = 1, CONTACT_HOSTILE = 2 };

// 0x2002, UDP input: one radar contact.
struct SensorContact {
    MsgHeader head;
    uint32_t nTrack;
    GeoPos pos;
    float fRange, fBearing;
    ContactClass cls;
    uint8_t arrIff[4];
};

enum InstructorAction : int32_t {
    ACT_FREEZE = 1,
    ACT_RESUME = 2,
    ACT_SET_WEATHER = 3,
    ACT_FAILURE = 4,
};

#pragma pack(push, 1)
// 0x1002, TCP input: a command from the instructor station, packed as on the wire.
struct InstructorCommand {
    MsgHeader head;
    InstructorAction action;
    uint8_t nStation;  // the station it is meant for
    double dValue;     // visibility in metres for ACT_SET_WEATHER
    char szNote[48];   // GBK, the instructor's words
};
#pragma pack(pop)

// 0x5002, visual system: the camera.
struct CameraView {
    MsgHeader head;
    float arrEye[3];
    float arrLook[3];
    float fFov;
};
