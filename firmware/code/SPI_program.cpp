/* Timing program and read mode of the front ends: the same values for both chips and boards. */
#include "SPI.h"

typedef void (*afe_write_t)(uint8_t address, uint32_t data);

/* Registers 1 to 29 */
static const uint32_t afe_timing[AFE_REG_TIMING_LAST - AFE_REG_TIMING_FIRST + 1] = {
    0x17C0, 0x1F3E, 0x1770, 0x1F3F, 0x50,  0x7CE, 0x820, 0xF9E,  0x7D0,  0xF9F,
    0xFF0,  0x176E, 0x6,    0x7CF,  0x7D6, 0xF9F, 0xFA6, 0x176F, 0x1776, 0x1F3F,
    0x0,    0x5,    0x7D0,  0x7D5,  0xFA0, 0xFA5, 0x1770, 0x1775, 0x1F3F,
};

/* Register 0 first: a chip in read mode would not take the other registers. */
static void AFE_TimingProgram(afe_write_t write)
{
    write(AFE_REG_MODE, AFE_MODE_WRITE);
    for (uint8_t reg = AFE_REG_TIMING_FIRST; reg <= AFE_REG_TIMING_LAST; reg++)
        write(reg, afe_timing[reg - AFE_REG_TIMING_FIRST]);
}

void AFEtimerinit(void)
{
    AFE_TimingProgram(AFEwrite);
}

void AFEtimerinit2(void)
{
    AFE_TimingProgram(AFEwrite2);
}

void AFEreadmode(void)
{
    AFEwrite(AFE_REG_MODE, AFE_MODE_READ);
}

void AFEreadmode2(void)
{
    AFEwrite2(AFE_REG_MODE, AFE_MODE_READ);
}
