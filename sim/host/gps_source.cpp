/*
 * Opens the host input a GPS source needs, if it needs one, and builds the receiver that takes
 * ownership of it.
 */
#include "sim/host/gps_source.h"

#include <utility>

#include "sim/host/pty.h"
#include "sim/host/serial_port.h"

namespace sim {

std::unique_ptr<ByteSource> open_gps_input(const GpsSource& source, double baud) {
    switch (source.kind) {
        case GpsSource::Kind::Pty:
            return std::make_unique<Pty>("the GPS receiver");
        case GpsSource::Kind::Device:
            return std::make_unique<SerialPort>(source.path, baud, "GPS device");
        case GpsSource::Kind::Model:
        case GpsSource::Kind::Capture:
            break;
    }
    // Model and Capture leave the switch and end here; a null input is their normal result, not a
    // failure.
    return nullptr;
}

std::unique_ptr<GpsReceiver> make_gps_receiver(Scheduler& clock, SerialSource& line, GpsSource source,
                                               const GpsOptions& options, Diagnostics* diag) {
    // Opened while source is still whole, before it is moved from below; if opening throws, no
    // receiver is built.
    std::unique_ptr<ByteSource> input = open_gps_input(source, options.baud);
    return std::make_unique<GpsReceiver>(clock, line, std::move(source), options, diag, std::move(input));
}

}  // namespace sim
