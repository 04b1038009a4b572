#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    tbtest::install_temp_dir_listener();
    return RUN_ALL_TESTS();
}
