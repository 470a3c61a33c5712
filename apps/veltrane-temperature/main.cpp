// Veltrane, temperature build: reads the altimeter's temperature and sends it
// as one LoRa text packet about once a second. Built for an attached
// in-circuit debugger.
#include "mpl3115a2alt.h"
#include "spi.h"
#include "sx1276.h"
#include "temperature_text.h"

using namespace SX1276;

namespace {

constexpr long CARRIER_HZ = 915000000;
constexpr int RETRY_BEGIN_MS = 1000;
constexpr int RETRY_BUSY_MS = 250;
constexpr int PACKET_PAUSE_MS = 1000;

}  // namespace

int main() {
    struct Temperature temp = {0, 0};
    char temp_string[60];

    config_MPL3115A2();
    config_SPI();
    while (begin(CARRIER_HZ) == 0) wait_ms(RETRY_BEGIN_MS);
    // Every packet carries a payload CRC, announced in its explicit header:
    // a receiver drops a damaged copy instead of printing it.
    enable_CRC();

    for (;;) {
        while (beginPacket(0) == 0) wait_ms(RETRY_BUSY_MS);
        temp = read_values_MPL3115A2();
        // A zero record means "no new reading", not 0 degrees: the driver
        // says which. A turn without a reading sends nothing, so nothing
        // goes out while the sensor does not answer, and a reading taken
        // before it went away is never sent after. The sensor converts once
        // a second and a turn lasts longer, so a working sensor has a new
        // reading every turn.
        if (MPL3115A2_new_reading()) {
            (void)format_temperature(temp_string, sizeof temp_string, temp);
            (void)beginPacket(0);
            sendString(temp_string);
            (void)endPacket(false);
        }
        wait_ms(PACKET_PAUSE_MS);
    }
}
