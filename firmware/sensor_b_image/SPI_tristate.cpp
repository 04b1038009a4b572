/*
 * Switches each front end's data output by register writes; the output-on calls send no mode write
 * and rely on the write mode that tristating left.
 */
#include "SPI_tristate.h"

#include "SPI.h"

void AFEtristate(void)
{
    AFEwrite(AFE_REG_MODE, AFE_MODE_WRITE);
    AFEwrite(AFE_REG_OUTPUT, AFE_OUTPUT_TRISTATE);
}

void AFEtristate2(void)
{
    AFEwrite2(AFE_REG_MODE, AFE_MODE_WRITE);
    AFEwrite2(AFE_REG_OUTPUT, AFE_OUTPUT_TRISTATE);
}

void AFEoutputon(void)
{
    AFEwrite(AFE_REG_OUTPUT, AFE_OUTPUT_ON);
}

void AFEoutputon2(void)
{
    AFEwrite2(AFE_REG_OUTPUT, AFE_OUTPUT_ON);
}
