/* Configuration program of the front ends: registers 30 and 32 to 35 (31 is never written);
 * register 34 is the board's. */
#include "SPI.h"

#include "board.h"

#define AFE_REG_CONFIG0 30u
#define AFE_REG_CONFIG2 32u
#define AFE_REG_CONFIG3 33u
#define AFE_REG_CONFIG4 34u
#define AFE_CONFIG0_VALUE 0x101u

static void AFE_ConfigProgram(void (*write)(uint8_t address, uint32_t data))
{
    write(AFE_REG_CONFIG0, AFE_CONFIG0_VALUE);
    write(AFE_REG_CONFIG2, 0);
    write(AFE_REG_CONFIG3, 0);
    write(AFE_REG_CONFIG4, AFE_CONFIG_REG34);
    write(AFE_REG_OUTPUT, AFE_OUTPUT_ON);
}

void configAFE(void)
{
    AFE_ConfigProgram(AFEwrite);
}

void configAFE2(void)
{
    AFE_ConfigProgram(AFEwrite2);
}
