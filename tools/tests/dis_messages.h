// Distributed Interactive Simulation PDUs as a simulator's C header lays them out (IEEE 1278.1,
// network byte order): a 12-byte header whose third byte tells the PDU type, the Entity State
// PDU's fixed 144 bytes followed by as many 16-byte articulation parameter records as its count
// says, and the 96-byte Fire PDU. Every PDU of an exercise begins with the same two bytes, so a
// recorder files them all under one command number.
#pragma once

#include <stdint.h>

enum { DIS_PDU_ENTITY_STATE = 1, DIS_PDU_FIRE = 2 };

typedef struct {
    uint8_t protocolVersion;
    uint8_t exerciseID;
    uint8_t pduType;
    uint8_t protocolFamily;
    uint32_t timestamp;
    uint16_t length;
    uint16_t padding;
} DisPduHeader;

typedef struct {
    uint16_t site;
    uint16_t application;
    uint16_t entity;
} DisEntityId;

typedef struct {
    uint8_t entityKind;
    uint8_t domain;
    uint16_t country;
    uint8_t category;
    uint8_t subcategory;
    uint8_t specific;
    uint8_t extra;
} DisEntityType;

typedef struct {
    float x, y, z;
} DisVector3Float;

typedef struct {
    double x, y, z;
} DisVector3Double;

typedef struct {
    float psi, theta, phi;
} DisOrientation;

typedef struct {
    uint8_t deadReckoningAlgorithm;
    uint8_t otherParameters[15];
    DisVector3Float linearAcceleration;
    DisVector3Float angularVelocity;
} DisDeadReckoning;

typedef struct {
    uint8_t characterSet;
    char characters[11];
} DisMarking;

// An articulated part: the parameter's value is a 32-bit float and 32 bits of padding.
typedef struct {
    uint8_t parameterTypeDesignator;
    uint8_t changeIndicator;
    uint16_t partAttachedTo;
    uint32_t parameterType;
    float parameterValue;
    uint32_t padding;
} DisArticulationParameter;

typedef struct {
    DisPduHeader header;
    DisEntityId entityId;
    uint8_t forceId;
    uint8_t numberOfArticulationParameters;
    DisEntityType entityType;
    DisEntityType alternativeEntityType;
    DisVector3Float entityLinearVelocity;
    DisVector3Double entityLocation;
    DisOrientation entityOrientation;
    uint32_t entityAppearance;
    DisDeadReckoning deadReckoningParameters;
    DisMarking marking;
    uint32_t capabilities;
    // As many as numberOfArticulationParameters says, declared with one as C before C99 did.
    DisArticulationParameter articulationParameters[1];
} DisEntityStatePdu;

typedef struct {
    uint16_t site;
    uint16_t application;
    uint16_t eventNumber;
} DisEventId;

typedef struct {
    DisEntityType munition;
    uint16_t warhead;
    uint16_t fuse;
    uint16_t quantity;
    uint16_t rate;
} DisBurstDescriptor;

typedef struct {
    DisPduHeader header;
    DisEntityId firingEntityId;
    DisEntityId targetEntityId;
    DisEntityId munitionId;
    DisEventId eventId;
    uint32_t fireMissionIndex;
    DisVector3Double locationInWorldCoordinates;
    DisBurstDescriptor burstDescriptor;
    DisVector3Float velocity;
    float range;
} DisFirePdu;
