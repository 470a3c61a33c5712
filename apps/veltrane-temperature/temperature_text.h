// The beacon's text for one altimeter reading.
#pragma once

#include <stddef.h>

#include "mpl3115a2alt.h"

// "The Temperature is: " and the reading in degrees Celsius: OUT_T_MSB is a
// two's complement byte (128..255 are below zero), the sixteenths become an
// exact decimal fraction with as many digits as it needs and at least one:
// {23, 8} -> 23.5, {23, 15} -> 23.9375, {23, 0} -> 23.0, {0xFA, 8} -> -5.5,
// {0xFF, 15} -> -0.0625. Returns the text's length.
int format_temperature(char* out, size_t size, struct Temperature t);
