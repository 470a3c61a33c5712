// Veltrane, telemetry build: the transmitting node. Each turn it waits for
// the next GGA sentence from the GPS receiver, then polls the altimeter, and
// sends two LoRa text packets: the GPS packet with the sentence's fields,
// then the altitude packet, each followed by a pause of 1000 nominal
// milliseconds. Both packets of a turn are of the same moment.
#include <stdio.h>
#include <string.h>

#include "gps.h"
#include "mpl3115a2alt.h"
#include "spi.h"
#include "sx1276.h"

using namespace SX1276;

namespace {

constexpr long CARRIER_HZ = 915000000;
constexpr int RETRY_BEGIN_MS = 1000;
constexpr int RETRY_BUSY_MS = 250;
constexpr int PACKET_PAUSE_MS = 1000;

const char GPS_PACKET_HEADER[] = "\r$$$$GPS DATA: ";

void send_packet(const char* text) {
    (void)beginPacket(0);
    sendString(text);
    (void)endPacket(false);
    wait_ms(PACKET_PAUSE_MS);
}

}  // namespace

int main() {
    struct Temperature temp;
    char temp_string[60];
    char* GPS_data;
    char GPS_header[sizeof GPS_PACKET_HEADER - 1 + GPS_DATA_CAPACITY + 1 + 1];
    char ending[7] = "\n";

    // Header, the longest sentence text the capture keeps, the line feed and
    // the NUL, in one packet.
    static_assert(sizeof GPS_header - 1 <= MAX_PAYLOAD, "a GPS packet must fit one LoRa packet");

    config_MPL3115A2();
    config_SPI();
    while (begin(CARRIER_HZ) == 0) wait_ms(RETRY_BEGIN_MS);
    // Every packet carries a payload CRC, announced in its explicit header:
    // a receiver drops a damaged copy instead of printing it.
    enable_CRC();

    for (;;) {
        // Readiness only: the packet it opens is opened again before use.
        while (beginPacket(0) == 0) wait_ms(RETRY_BUSY_MS);
        GPS_data = read_values_GPS();
        // A body that is not what the receiver sent (a byte outside
        // printable ASCII, a checksum that does not match, longer than the
        // capture keeps) goes nowhere, and neither does an altitude without
        // its fix: this turn sends nothing, the next waits for the next GGA.
        if (GPS_capture() != GPS_BODY_OK) continue;
        // The altimeter after the GPS wait, however long that lasted: the
        // altitude packet is of the same moment as the GGA before it.
        temp = read_values_MPL3115A2();
        (void)temp;

        strcpy(GPS_header, GPS_PACKET_HEADER);
        strcat(GPS_header, GPS_data);
        strcat(GPS_header, ending);
        // The altitude of this turn's reading, in whole metres. A turn whose
        // poll found no new conversion (the sensor silent, just set up again,
        // or not yet converting) sends no altitude packet: the node never
        // repeats a reading it did not take now.
        const bool have_altitude = MPL3115A2_new_reading() != 0;
        if (have_altitude)
            snprintf(temp_string, sizeof temp_string, "\n\r$$$$The altitude is: %d", MPL3115A2_altitude_m());

        send_packet(GPS_header);
        if (have_altitude) send_packet(temp_string);
    }
}
