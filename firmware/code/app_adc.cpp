/* The ADC set-up with which the battery is measured (only the bridge builds read it). */
#include "app.h"
#include "kestrel.h"

#define ADC_CFG 7u
#define ADC_CH0_INPUT 0x67u

void App_ADC_Initialize(void)
{
    Sys_ADC_Set_Config(ADC_CFG);
    Sys_ADC_InputSelectConfig(0, ADC_CH0_INPUT);
}
