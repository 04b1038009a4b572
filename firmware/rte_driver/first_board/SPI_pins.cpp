/* Pads of the SPI driver on the first sensor board: both buses share data out, data in and
 * clock, and differ in chip select. */
#include "Driver_SPI.h"

const SPI_PINS SPI0_Pins = {3, 2, 1, 0}; /* AFE1: mosi DIO3, miso DIO2, ssel DIO1, sclk DIO0 */
const SPI_PINS SPI1_Pins = {3, 2, 4, 0}; /* AFE2: mosi DIO3, miso DIO2, ssel DIO4, sclk DIO0 */
