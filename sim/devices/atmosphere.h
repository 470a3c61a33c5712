// The International Standard Atmosphere (ISO 2533, the U.S. Standard
// Atmosphere 1976 below 86 km): pressure and temperature at an altitude,
// from its layers' base values and lapse rates in geopotential height. What
// a sensor on a balloon finds at each height of its flight.
#pragma once

namespace sim {

// Geopotential height (m) of a geometric altitude above sea level (m):
// H = r0 z / (r0 + z), r0 = 6,356,766 m. 11,000 m is 10,981 m geopotential.
double geopotential_m(double geometric_m);
// Pressure (Pa) and temperature (degC) at a geometric altitude: 101,325 Pa
// and 15 degC at sea level, 22,632 Pa and -56.5 degC at the tropopause
// (11 km geopotential), 1,197 Pa at 30 km. Below sea level the lowest
// layer goes on; above 84.852 km geopotential, the last.
double isa_pressure_pa(double geometric_m);
double isa_temperature_c(double geometric_m);

}  // namespace sim
