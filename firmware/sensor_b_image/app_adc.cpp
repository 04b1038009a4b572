/* The second board measures no battery: its ADC is left as it comes out of reset. */
#include "app.h"

void App_ADC_Initialize(void)
{
}
