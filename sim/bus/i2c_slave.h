// The I2C side of a slave device. The master (Pic32I2c) calls it when a bus
// event is complete: every slave sees every START and STOP; only the slave
// whose 7-bit address matches sees the address byte, and only a slave that
// acknowledged it sees the data bytes that follow, until the next START or STOP.
#pragma once

#include <cstdint>

namespace sim {

class I2cSlave {
public:
    virtual ~I2cSlave() = default;
    virtual std::uint8_t address() const = 0;  // 7-bit
    // A START condition. `repeated`: the bus was already in a transaction
    // (no STOP since the last START), which is what a slave tells Sr by.
    virtual void on_start(bool repeated) { (void)repeated; }
    // The address byte carried this slave's address; `read` = R/W bit 1.
    // Returns true to acknowledge (pull SDA low in the ACK slot).
    virtual bool on_address(bool read) = 0;
    // A data byte from the master (write direction). Returns true to acknowledge.
    virtual bool on_write(std::uint8_t byte) = 0;
    // The byte the slave shifts out for one master read (read direction),
    // asked when the master starts clocking it. Released bits read 1.
    virtual std::uint8_t on_read() = 0;
    // The master's answer to the byte just read: true = ACK (send more),
    // false = NACK (the slave releases SDA and sends nothing more).
    virtual void on_ack(bool acked) { (void)acked; }
    // A STOP condition.
    virtual void on_stop() = 0;
};

}  // namespace sim
