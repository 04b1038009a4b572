/* Event kernel: tasks, messages and one-shot timers. All work runs as messages handled inside
 * Kernel_Schedule, which the application's main loop calls without pause. */
#ifndef KE_H
#define KE_H

#include <stdint.h>
#include <stddef.h>

typedef uint16_t ke_task_id_t;
typedef uint16_t ke_msg_id_t;
typedef uint8_t ke_state_t;

/* A task id holds the instance (link index) in its high byte and the task type in its low byte. */
#define KE_BUILD_ID(type, index) ((ke_task_id_t)(((index) << 8) | (type)))
#define KE_TYPE_GET(id) ((uint8_t)((id) & 0xFF))
#define KE_IDX_GET(id) ((uint8_t)(((id) >> 8) & 0xFF))

/* A message id holds its API id in the high byte. */
#define KE_FIRST_MSG(api_id) ((ke_msg_id_t)((api_id) << 8))

#define KE_MSG_DEFAULT_HANDLER ((ke_msg_id_t)0xFFFF)
#define KE_TASK_TYPE_MAX 48u
#define KE_TIMER_DELAY_MAX 0x3FFFFFu

enum ke_msg_status_tag
{
    KE_MSG_CONSUMED = 0, /* freed by the kernel */
    KE_MSG_NO_FREE = 1,  /* kept by the handler, which frees or forwards it */
    KE_MSG_SAVED = 2     /* parked until the task's state changes */
};

enum ke_task_status
{
    KE_TASK_OK = 0,
    KE_TASK_ERR = 1,
    KE_TASK_UNKNOWN = 2,
    KE_TASK_TYPE_TOO_HIGH = 3,
    KE_TASK_ALREADY_EXISTS = 4
};

typedef int (*ke_msg_func_t)(ke_msg_id_t const msgid, void const *param, ke_task_id_t const dest_id,
                             ke_task_id_t const src_id);

struct ke_msg_handler
{
    ke_msg_id_t id;
    ke_msg_func_t func;
};

struct ke_state_handler
{
    const struct ke_msg_handler *msg_table;
    uint16_t msg_cnt;
};

struct ke_task_desc
{
    const struct ke_state_handler *state_handler; /* one table per state, or NULL */
    const struct ke_state_handler *default_handler;
    ke_state_t *state; /* one state byte per instance */
    uint16_t state_max;
    uint16_t idx_max;
};

#ifdef __cplusplus
extern "C" {
#endif

void Kernel_Init(void *config);
void Kernel_Schedule(void);
uint8_t ke_task_create(uint8_t task_type, struct ke_task_desc const *p_task_desc);
void *ke_msg_alloc(ke_msg_id_t const id, ke_task_id_t const dest_id, ke_task_id_t const src_id,
                   uint16_t const param_len);
void ke_msg_send(void const *param_ptr);
void ke_msg_free(void const *param_ptr);
void ke_timer_set(ke_msg_id_t const timer_id, ke_task_id_t const task, uint32_t delay);
void ke_timer_clear(ke_msg_id_t const timer_id, ke_task_id_t const task);
void ke_state_set(ke_task_id_t const id, ke_state_t const state_id);
ke_state_t ke_state_get(ke_task_id_t const id);

#ifdef __cplusplus
}
#endif

#define KE_MSG_ALLOC(id, dest, src, param_str) \
    ((struct param_str *)ke_msg_alloc((id), (dest), (src), (uint16_t)sizeof(struct param_str)))
#define KE_MSG_ALLOC_DYN(id, dest, src, param_str, length) \
    ((struct param_str *)ke_msg_alloc((id), (dest), (src), (uint16_t)(sizeof(struct param_str) + (length))))

#endif
