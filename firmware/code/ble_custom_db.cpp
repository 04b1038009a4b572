/* Sensor data service database (placeholder until the service is built). */
#include "ble_custom.h"

void CustomService_ServiceAdd(void)
{
}
