// MPL3115A2 altimeter on I2C1: continuous altimeter mode at the highest
// oversampling, polled for new readings. The driver never waits for a
// conversion.
#pragma once

#include "i2c.h"

// The temperature of the last new reading as the sensor's bytes give it:
// int_part = OUT_T_MSB as 0..255 (not sign-extended), frac_part = sixteenths
// of a degree, 0..15. {0, 0} when no new reading was ready.
struct Temperature {
    int int_part;
    int frac_part;
};

void config_MPL3115A2(void);
struct Temperature read_values_MPL3115A2(void);

// What set-up and the last poll found, for callers that need more than the
// record: whether WHO_AM_I answered as an MPL3115A2 does (0xC4), and whether
// the last read_values_MPL3115A2 found a new reading.
int MPL3115A2_identified(void);
int MPL3115A2_new_reading(void);

// The altitude of the most recent new reading, in signed whole metres
// (Q16.4 rounded toward zero), and whether one has arrived since set-up.
int MPL3115A2_has_altitude(void);
int MPL3115A2_altitude_m(void);
