// Halvyn: radio link test. Brings the SX1276 up at 915 MHz and sends the
// fixed text "$ABCDEFGHI" as one LoRa packet about once a second, for ever.
#include "spi.h"
#include "sx1276.h"

using namespace SX1276;

namespace {

constexpr long CARRIER_HZ = 915000000;
constexpr int RETRY_BEGIN_MS = 1000;
constexpr int RETRY_BUSY_MS = 250;
constexpr int PACKET_PAUSE_MS = 1000;

const char LINK_TEST_TEXT[] = "$ABCDEFGHI";

}  // namespace

int main() {
    config_SPI();
    while (begin(CARRIER_HZ) == 0) wait_ms(RETRY_BEGIN_MS);
    // Every packet carries a payload CRC, announced in its explicit header:
    // a receiver drops a damaged copy instead of printing it.
    enable_CRC();

    for (;;) {
        // Readiness: returns 1 once no transmission is running, having put the
        // chip in standby with an empty packet.
        while (beginPacket(0) == 0) wait_ms(RETRY_BUSY_MS);
        (void)beginPacket(0);
        sendString(LINK_TEST_TEXT);
        (void)endPacket(false);
        wait_ms(PACKET_PAUSE_MS);
    }
}
