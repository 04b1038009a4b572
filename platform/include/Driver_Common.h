/* Common definitions of the CMSIS-Driver interfaces: version record, status codes, power states. */
#ifndef DRIVER_COMMON_H
#define DRIVER_COMMON_H

#include <stdint.h>

#define ARM_DRIVER_VERSION_MAJOR_MINOR(major, minor) (((major) << 8) | (minor))

typedef struct _ARM_DRIVER_VERSION
{
    uint16_t api; /* API version */
    uint16_t drv; /* driver version */
} ARM_DRIVER_VERSION;

/* Status of an operation: 0 or positive on success, negative on failure. */
#define ARM_DRIVER_OK 0
#define ARM_DRIVER_ERROR -1
#define ARM_DRIVER_ERROR_BUSY -2
#define ARM_DRIVER_ERROR_TIMEOUT -3
#define ARM_DRIVER_ERROR_UNSUPPORTED -4
#define ARM_DRIVER_ERROR_PARAMETER -5
#define ARM_DRIVER_ERROR_SPECIFIC -6

typedef enum _ARM_POWER_STATE
{
    ARM_POWER_OFF,
    ARM_POWER_LOW,
    ARM_POWER_FULL
} ARM_POWER_STATE;

#endif
