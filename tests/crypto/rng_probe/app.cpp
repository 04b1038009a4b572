/* A bare image for the random source tests: it draws 16 bytes as it starts, then as many as a
 * test asks for through probe_wanted. */
#include <stdint.h>

#include "kestrel.h"

#define PROBE_BYTES 64u

uint8_t probe_boot_bytes[16];
volatile uint32_t probe_boot_status = 0xFFFFFFFFu;
uint8_t probe_bytes[PROBE_BYTES];
volatile uint32_t probe_wanted;
volatile uint32_t probe_status;
volatile uint32_t probe_fills;

int main(void)
{
    probe_boot_status = Sys_RNG_Fill(probe_boot_bytes, sizeof probe_boot_bytes);
    for (;;)
    {
        __WFI();
        uint32_t n = probe_wanted;
        if (n != 0u)
        {
            probe_status = Sys_RNG_Fill(probe_bytes, n <= PROBE_BYTES ? n : PROBE_BYTES);
            probe_wanted = 0u;
            probe_fills++;
        }
    }
}
