// MPL3115A2 altimeter on I2C1: continuous altimeter mode at the highest
// oversampling, polled for new readings. The driver never waits for a
// conversion, and it never hands out a reading the sensor did not make:
// every byte of every transaction must be acknowledged, the part must have
// identified itself, and a sensor that went away is set up again before
// anything it says is believed.
#pragma once

#include "i2c.h"

// The temperature of the last new reading as the sensor's bytes give it:
// int_part = OUT_T_MSB as 0..255 (not sign-extended), frac_part = sixteenths
// of a degree, 0..15. {0, 0} when no new reading was ready, or when the
// sensor did not answer: MPL3115A2_new_reading() tells the two from a
// reading of 0.0 degrees.
struct Temperature {
    int int_part;
    int frac_part;
};

void config_MPL3115A2(void);
struct Temperature read_values_MPL3115A2(void);

// What the last set-up found: WHO_AM_I answered 0xC4, as an MPL3115A2 does,
// with every byte acknowledged.
int MPL3115A2_identified(void);
// The sensor acknowledged every byte of the last call (set-up or poll).
int MPL3115A2_answered(void);
// The last read_values_MPL3115A2 returned a new reading: a conversion the
// sensor made since it was last set up, read with every byte acknowledged.
int MPL3115A2_new_reading(void);

// The altitude of the last new reading, in signed whole metres (Q16.4
// rounded toward zero): meant for the call whose MPL3115A2_new_reading() is 1.
int MPL3115A2_altitude_m(void);

// A sensor that answers but has made no new conversion for this long is set
// up again: it was power-cycled (back in standby, its configuration lost).
// Three periods of its 1 s cadence at oversampling 128, and more than its
// 1 s turn-on time.
inline constexpr unsigned MPL3115A2_STALE_MS = 3000;
