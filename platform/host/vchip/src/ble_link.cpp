/*
 * Holds one global pointer each to a controller and a host; both stay null until set.
 */
#include "vchip/ble_link.h"

namespace vchip::ble {
namespace {
Controller *the_controller;
Host *the_host;
} // namespace

void set_controller(Controller *c) { the_controller = c; }
Controller *controller() { return the_controller; }
void set_host(Host *h) { the_host = h; }
Host *host() { return the_host; }

} // namespace vchip::ble
