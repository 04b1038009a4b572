#include <gtest/gtest.h>

#include "harness.h"
#include "sim/afe_board.h"
#include "sim/central.h"
#include "vchip/kernel.h"
#include "vchip/uart.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    tbtest::install_temp_dir_listener();
    // The tests read what the chip, the board and the central did: keep all of it.
    vchip::kernel::keep_log(true);
    vchip::uart::keep_logs(true);
    sim::afe::keep_frames(true);
    sim::Central::keep_history(true);
    return RUN_ALL_TESTS();
}
