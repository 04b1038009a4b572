/* Battery Service glue, the part every image links: adding the profile and enabling it per link
 * (placeholder until the Battery Service is built). */
#include "cellgauge.h"

struct bass_support_env_tag bass_support_env;

void Batt_ServiceAdd_Server(void)
{
}

void Batt_ServiceEnable_Server(uint8_t conidx) { (void)conidx; }
