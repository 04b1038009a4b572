// The chip's two SPI instances behind the CMSIS-Driver interface (Driver_SPI0, Driver_SPI1):
// what tests can see of them and the events they can inject.
#pragma once

#include <cstdint>

namespace vchip::spi {

constexpr int INSTANCES = 2;

// The next transfer the instance starts also reports `event` (ARM_SPI_EVENT_DATA_LOST,
// ARM_SPI_EVENT_MODE_FAULT): in the completion's event word, or alone, in the interrupt after the
// transfer's first word.
void inject_event(int instance, uint32_t event, bool with_completion);

bool busy(int instance);
// A transfer is in progress whose received bytes the application takes (Transfer, Receive).
bool receiving(int instance);
bool master(int instance);
bool selected(int instance); // the software slave select is asserted
uint32_t bus_hz(int instance);
// Driver calls refused because a transfer was in progress, since the last chip reset.
int refused_busy(int instance);

// A board model that traces every frame with its own decoding turns the driver's per-transfer
// trace lines off.
void set_frames_traced_elsewhere(bool on);

// When nobody can see a word's clock and data edges at their times (no VCD, no pad interrupt,
// only order listeners), an instance shifts a word's bits in one go, in their order, at the
// word's end or as soon as a pad changes or is read. A board model listening that way says
// before each word whether it may (it would report nothing from the word's edges).
void set_word_check(bool (*check)());
// Brings deferred words up to date: for a board model about to change what it drives.
void catch_up();

} // namespace vchip::spi
