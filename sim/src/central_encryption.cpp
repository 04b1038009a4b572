// The central's side of link encryption.
#include "central_procs.h"

namespace sim {

void Central::encryption_changed(uint8_t status)
{
    if (current_)
        current_->encryption(*this, status);
}

} // namespace sim
