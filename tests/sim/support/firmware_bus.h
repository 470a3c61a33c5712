// Test helper: drives a Board the way the firmware does, one 32-bit register
// access at a time (kseg1 addresses), each costing a fixed bus time.
#pragma once

#include <cstdint>
#include <vector>

#include "board/pic32mx470_regs.h"
#include "sim/board/board.h"

namespace simtest {

using namespace pic32;

class FirmwareBus {
public:
    static constexpr sim::Time ACCESS = 100 * sim::NS;  // one SFR access from the core

    explicit FirmwareBus(sim::Board& board) : b_(board) {}

    std::uint32_t rd(Addr kseg1) {
        b_.scheduler().advance(ACCESS);
        return b_.chip().sfr_read(PHYS(kseg1));
    }
    void wr(Addr kseg1, std::uint32_t v) {
        b_.scheduler().advance(ACCESS);
        b_.chip().sfr_write(PHYS(kseg1), v);
    }
    void field(Addr kseg1, std::uint32_t mask, std::uint32_t value) {
        wr(kseg1, (rd(kseg1) & ~mask) | (value & mask));
    }
    void wait(sim::Time t) { b_.scheduler().advance(t); }

    // The SPI1 set-up of the radio link, in the firmware's order.
    void config_spi(std::uint32_t brg = 1000) {
        field(INTCON, INTCON_MVEC_MASK, INTCON_MVEC_MASK);
        wr(ANSELD, 0);
        field(TRISD, TRISD_TRISD4_MASK, 0);
        field(TRISD, TRISD_TRISD7_MASK, 0);
        wr(SDI1R, SDI1R_RPD3);
        wr(RPD5R, RPD5R_SDO1);
        wr(SPI1CON, 0);
        rd(SPI1BUF);
        wr(SPI1BRG, brg);
        field(SPI1STAT, SPIxSTAT_SPIROV_MASK, 0);
        field(SPI1CON, SPIxCON_MSTEN_MASK, SPIxCON_MSTEN_MASK);
        field(SPI1CON, SPIxCON_CKE_MASK, SPIxCON_CKE_MASK);
        field(SPI1CON, SPIxCON_ON_MASK, SPIxCON_ON_MASK);
    }

    // One byte each way; polls SPIRBF (jumping to the next event between polls).
    std::uint8_t spi_io(std::uint8_t o) {
        wr(SPI1BUF, o);
        while ((rd(SPI1STAT) & SPIxSTAT_SPIRBF_MASK) == 0) {
            if (auto t = b_.scheduler().next_event_time()) b_.scheduler().advance_to(*t);
        }
        return static_cast<std::uint8_t>(rd(SPI1BUF));
    }
    void select() { field(LATD, LATD_LATD4_MASK, 0); }
    void deselect() { field(LATD, LATD_LATD4_MASK, LATD_LATD4_MASK); }

    // One two-byte radio register access, as the driver frames it.
    std::uint8_t transfer(std::uint8_t address, std::uint8_t value) {
        select();
        spi_io(address);
        wait(15 * sim::US);
        const std::uint8_t r = spi_io(value);
        deselect();
        wait(1 * sim::MS);
        return r;
    }
    std::uint8_t read_reg(std::uint8_t a) { return transfer(a & 0x7F, 0x00); }
    void write_reg(std::uint8_t a, std::uint8_t v) { transfer(a | 0x80, v); }

    // Burst: one frame, address then every byte; returns the MISO bytes.
    std::vector<std::uint8_t> burst(std::uint8_t address, const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> miso;
        select();
        miso.push_back(spi_io(address));
        for (std::uint8_t d : data) miso.push_back(spi_io(d));
        deselect();
        wait(1 * sim::MS);
        return miso;
    }

    // The radio's reset pulse: NRESET low 10 ms, then 10 ms to start up.
    void reset_radio() {
        field(TRISD, TRISD_TRISD7_MASK, 0);
        field(LATD, LATD_LATD7_MASK, 0);
        wait(10 * sim::MS);
        field(LATD, LATD_LATD7_MASK, LATD_LATD7_MASK);
        wait(10 * sim::MS);
    }

    // SPI set up, the radio reset, then LoRa mode (sleep) on 915 MHz: the
    // start of the driver's begin(915 MHz), some 25 ms of the board's time.
    void begin_lora() {
        config_spi();
        deselect();  // NSS is low from the SPI set-up until the first deselect
        reset_radio();
        write_reg(sim::Sx1276::RegOpMode, 0x80);
        write_reg(sim::Sx1276::RegFrfMsb, 0xE4);
        write_reg(sim::Sx1276::RegFrfMid, 0xC0);
        write_reg(sim::Sx1276::RegFrfLsb, 0x00);
    }

private:
    sim::Board& b_;
};

}  // namespace simtest
