// The host side of a GPS receiver's source: for `--gps NAME=pty` a new
// pseudo-terminal, for a serial device path the device, opened raw 8N1 at the
// receiver's line rate; the receiver reads either through its ByteSource.
// The built-in receiver and a capture file need nothing from the host.
#pragma once

#include <memory>

#include "sim/base/diagnostics.h"
#include "sim/base/scheduler.h"
#include "sim/bus/byte_source.h"
#include "sim/bus/serial.h"
#include "sim/devices/gps_receiver.h"

namespace sim {

// A pty or device source's input, opened; nullptr for the others. Failures:
// std::runtime_error with the path and the system's reason ("cannot open GPS
// device '/dev/ttyUSB0': Permission denied"); std::invalid_argument for a
// line rate a serial device cannot be set to.
std::unique_ptr<ByteSource> open_gps_input(const GpsSource& source, double baud);

// A receiver for `source`, its host input opened first (open_gps_input).
std::unique_ptr<GpsReceiver> make_gps_receiver(Scheduler& clock, SerialSource& line, GpsSource source,
                                               const GpsOptions& options = {}, Diagnostics* diag = nullptr);

}  // namespace sim
