/* Battery measurement of the bridge builds: one ADC reading per tick, turned into a level and
 * averaged over groups of 16. */
#include "app.h"
#include "kestrel.h"

#define BATT_READING_EMPTY 4608u /* 0x1200: this and below is 0 % */
#define BATT_READING_FULL 5836u  /* 0x16CC: this and above is 100 % */
#define BATT_READING_OFFSET 460800u
#define BATT_READINGS_PER_100_PERCENT 1228u
#define BATT_GROUP_READINGS 16u

uint8_t APP_BatteryLevel(uint32_t reading)
{
    /* Clamped before the product, which cannot overflow below the full reading. */
    if (reading <= BATT_READING_EMPTY)
        return 0;
    if (reading >= BATT_READING_FULL)
        return 100;
    return (uint8_t)((reading * 100u - BATT_READING_OFFSET) / BATT_READINGS_PER_100_PERCENT);
}

void APP_BatteryMeasure(void)
{
    app_env.sum_batt_lvl += APP_BatteryLevel(ADC->DATA_TRIM_CH[0]);
    app_env.num_batt_read++;
    if (app_env.num_batt_read < BATT_GROUP_READINGS)
        return;

    uint8_t average = (uint8_t)(app_env.sum_batt_lvl / BATT_GROUP_READINGS);
    if (average != app_env.batt_lvl)
    {
        app_env.send_batt_ntf = 1;
        app_env.batt_lvl = average;
    }
    app_env.num_batt_read = 0;
    app_env.sum_batt_lvl = 0;
}
