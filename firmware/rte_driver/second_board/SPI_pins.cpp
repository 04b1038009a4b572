/* Pads of the SPI driver on the second sensor board: both buses share data out, data in and
 * clock, and differ in chip select. */
#include "Driver_SPI.h"

const SPI_PINS SPI0_Pins = {5, 6, 3, 7};  /* AFE1: mosi DIO5, miso DIO6, ssel DIO3, sclk DIO7 */
const SPI_PINS SPI1_Pins = {5, 6, 10, 7}; /* AFE2: mosi DIO5, miso DIO6, ssel DIO10, sclk DIO7 */
