// Corvel: the receiving node. Listens for LoRa packets at 915 MHz for ever
// and copies the payload of every packet it accepts, byte for byte and
// unchanged, to the console on UART1. It adds nothing of its own.
#include "mpl3115a2alt.h"
#include "spi.h"
#include "sx1276.h"
#include "uart.h"

using namespace SX1276;

namespace {

constexpr long CARRIER_HZ = 915000000;
constexpr int RETRY_BEGIN_MS = 1000;

}  // namespace

int main() {
    struct Temperature altitude = {0, 0};

    config_SPI();
    config_UART();
    config_MPL3115A2();
    while (begin(CARRIER_HZ) == 0) wait_ms(RETRY_BEGIN_MS);

    for (;;) {
        // The altimeter is polled on every pass; its readings are not used.
        altitude = read_values_MPL3115A2();
        (void)altitude;

        // The first call arms the receiver, and the first call after each
        // accepted packet re-arms it once the packet has been written out.
        const int packetSize = parse_packet(0);
        if (packetSize != 0) {
            while (available() > 0) putch(static_cast<char>(read()));
        }
    }
}
