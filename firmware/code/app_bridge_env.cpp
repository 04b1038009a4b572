/* Application environment of the bridge builds: the sensor builds' set-up plus the Battery
 * Service glue, whose levels only the bridges send. */
#include <string.h>

#include "app.h"
#include "ble_custom.h"
#include "cellgauge.h"

void App_Env_Initialize(void)
{
    memset(&app_env, 0, sizeof(app_env));
    ke_task_create(TASK_APP, &TASK_DESC_APP);
    CustomService_Env_Initialize();
    Bass_Env_Initialize();
}
