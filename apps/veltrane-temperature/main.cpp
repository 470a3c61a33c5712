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

    // A zero record means "no new reading", not 0 degrees: a turn without one
    // sends the last reading again, and nothing goes out before the first.
    // A device that did not identify itself as an MPL3115A2 gives no readings
    // (with nothing on the bus every byte reads 0xFF).
    struct Temperature last = {0, 0};
    bool have_reading = false;

    for (;;) {
        while (beginPacket(0) == 0) wait_ms(RETRY_BUSY_MS);
        temp = read_values_MPL3115A2();
        if (MPL3115A2_identified() && MPL3115A2_new_reading()) {
            last = temp;
            have_reading = true;
        }
        if (have_reading) {
            (void)format_temperature(temp_string, sizeof temp_string, last);
            (void)beginPacket(0);
            sendString(temp_string);
            (void)endPacket(false);
        }
        wait_ms(PACKET_PAUSE_MS);
    }
}
