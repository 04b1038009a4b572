// Runs one session twice, once with a listener that watches every pad at its time (so that the
// SPI and UART models clock each edge as an event) and once without (so that they shift words
// and frames in one go), and keeps what each run showed.
#pragma once

#include <functional>
#include <string>

#include "central_fixture.h"
#include "vchip/pads.h"
#include "vchip/time.h"

namespace tbtest {

struct Seen {
    std::string trace; // every line but the pads', with its time
    std::string extra; // what the test adds (frames, bytes out of the UART)
    uint64_t events = 0;
};

inline Seen run_session(bool watched, const std::function<std::string()> &session)
{
    Seen seen;
    int listener = watched ? vchip::pads::add_listener([](int, int) {}) : 0;
    {
        TraceCapture capture(vchip::trace::all & ~vchip::trace::pad);
        seen.extra = session();
        seen.trace = capture.text();
    }
    seen.events = vchip::events_run();
    if (watched)
        vchip::pads::remove_listener(listener);
    return seen;
}

} // namespace tbtest
