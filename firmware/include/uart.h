/* UART transport of the bridge builds: 115200 baud, transmit on DIO5 through DMA channel 0 from a
 * buffer that a running transfer can be extended into, a queue of packet nodes for what does not
 * fit, and DMA channel 1 filling a receive ring that nothing reads. */
#ifndef UART_H
#define UART_H

#include <stdbool.h>
#include <stdint.h>

#include "ke.h"

/* The two bridge builds differ only in their sizes; the image's target picks its row with
 * UART_BUILD. */
#define UART_BUILD_BRIDGE 1
#define UART_BUILD_BRIDGE_BOND 2

#if !defined(UART_BUILD)
#error "the image's target selects its UART sizes: UART_BUILD=UART_BUILD_BRIDGE or UART_BUILD_BRIDGE_BOND"
#elif UART_BUILD == UART_BUILD_BRIDGE
#define UART_TX_MAX_SIZE 6u      /* bytes one transmit transfer may hold, sent ones included */
#define UART_TX_BUFFER_WORDS 12u
#define UART_RX_BUFFER_WORDS 6u  /* also the receive transfer length */
#elif UART_BUILD == UART_BUILD_BRIDGE_BOND
#define UART_TX_MAX_SIZE 488u
#define UART_TX_BUFFER_WORDS 976u
#define UART_RX_BUFFER_WORDS 488u
#else
#error "UART_BUILD names no bridge build"
#endif
#define UART_RX_COUNTER_INT_VALUE (UART_RX_BUFFER_WORDS / 2u)

/* Pads, rate and channels, the same in both builds */
#define UART_DIO_CFG 0x3500u
#define UART_TX_DIO 5u
#define UART_RX_DIO 4u
#define UART_BAUD_RATE 115200u
#define UART_CFG_DMA_MODE 0x2u
#define UART_TX_DMA_CHANNEL 0u
#define UART_RX_DMA_CHANNEL 1u
#define UART_TX_DMA_CFG 0x000A4017u /* linear, source steps, memory to UART */
#define UART_RX_DMA_CFG 0x006A0829u /* circular, destination steps, UART to memory, both interrupts */
#define UART_TIMER_SETTING 2        /* 20 ms */

/* One packet waiting for the transmitter; one heap block with exactly its payload. */
typedef struct overflow_packet
{
    struct overflow_packet *next;
    uint8_t length;
    uint8_t data[];
} overflow_packet_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Base of every transmit transfer; one byte per 32-bit word, as the DMA feeds the UART words. */
extern volatile uint32_t *gUARTTXData;
extern uint8_t timerFlag;
/* Head (oldest packet) of the queue; defined by the bridge data service of each build. */
extern overflow_packet_t *unhandled_packets;

void UART_Initialize(void);
/* 0: the bytes are copied and go out behind everything accepted before; 1: refused, nothing
 * changed, the caller keeps the packet. */
uint32_t UART_FillTXBuffer(uint32_t txSize, const uint8_t *data);
overflow_packet_t *createNode(uint8_t length, const uint8_t *data);
overflow_packet_t *removeNode(overflow_packet_t *head);

/* Hands queued packets to the transmitter, oldest first, until it is full; true when the queue
 * is empty afterwards. */
bool UART_DrainQueue(void);
/* The forwarding of an RX write: the queue first, then the new bytes, and what the transmitter
 * cannot take yet waits at the tail. Packets never overtake one another. False when the packet
 * has no place (no heap room for its node): then none of its bytes is sent or queued. */
bool UART_ForwardPacket(uint8_t length, const uint8_t *data);

int UART_Timer(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id);

#ifdef __cplusplus
}
#endif

#endif
