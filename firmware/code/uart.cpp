/* UART transport: the transmit channel and its extension while it runs, the packet queue and
 * the forwarding of RX writes, and the receive ring. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "app.h"
#include "kestrel.h"
#include "uart.h"

volatile uint32_t *gUARTTXData;
uint8_t timerFlag;

void UART_Initialize(void)
{
    /* The channels read and write these behind the CPU's back: volatile keeps every copy into
     * them ahead of the register write that lets the channel see it. */
    static volatile uint32_t UARTTXBuffer[UART_TX_BUFFER_WORDS];
    static volatile uint32_t UARTRXBuffer[UART_RX_BUFFER_WORDS];

    Sys_DMA_ChannelDisable(UART_TX_DMA_CHANNEL);
    Sys_DMA_ChannelDisable(UART_RX_DMA_CHANNEL);
    gUARTTXData = UARTTXBuffer;

    Sys_UART_DIOConfig(UART_DIO_CFG, UART_TX_DIO, UART_RX_DIO);
    Sys_UART_Enable(SystemCoreClock, UART_BAUD_RATE, UART_CFG_DMA_MODE);

    Sys_DMA_ClearChannelStatus(UART_RX_DMA_CHANNEL);
    Sys_DMA_ChannelConfig(UART_RX_DMA_CHANNEL, UART_RX_DMA_CFG, UART_RX_BUFFER_WORDS, UART_RX_COUNTER_INT_VALUE,
                          UART_RX_DATA_ADDR, Sys_BusAddress(UARTRXBuffer));
    NVIC_EnableIRQ(DMA1_IRQn);
}

static void UART_CopyToBuffer(uint32_t first_word, uint32_t txSize, const uint8_t *data)
{
    for (uint32_t i = 0; i < txSize; i++)
        gUARTTXData[first_word + i] = data[i];
}

uint32_t UART_FillTXBuffer(uint32_t txSize, const uint8_t *data)
{
    /* Nothing to carry: a transfer of length 0 is never programmed. */
    if (txSize == 0)
        return 0;

    if (DMA_CTRL0_ALIAS(UART_TX_DMA_CHANNEL)->ENABLE_ALIAS)
    {
        uint32_t running = DMA_CTRL1(UART_TX_DMA_CHANNEL)->TRANSFER_LENGTH_SHORT;
        /* The limit counts the whole transfer, the words already sent included. */
        if (txSize + running > UART_TX_MAX_SIZE)
            return 1;
        /* Above the words the channel was told to send, so it never reads them early. */
        UART_CopyToBuffer(running, txSize, data);

        /* No interrupt between the raise and the check: the transfer could otherwise end after
         * sending the new bytes, and the check would send them a second time. */
        uint32_t primask = __get_PRIMASK();
        __set_PRIMASK(1);
        DMA_CTRL1(UART_TX_DMA_CHANNEL)->TRANSFER_LENGTH_SHORT =
            (uint16_t)(DMA_CTRL1(UART_TX_DMA_CHANNEL)->TRANSFER_LENGTH_SHORT + txSize);
        if (DMA_CTRL0_ALIAS(UART_TX_DMA_CHANNEL)->ENABLE_ALIAS)
        {
            __set_PRIMASK(primask);
            return 0;
        }
        /* The transfer ended before the raise: send the bytes by a new one. */
        __set_PRIMASK(primask);
    }

    if (txSize > UART_TX_MAX_SIZE)
        return 1;
    UART_CopyToBuffer(0, txSize, data);
    Sys_DMA_ChannelConfig(UART_TX_DMA_CHANNEL, UART_TX_DMA_CFG, txSize, 0, Sys_BusAddress(gUARTTXData),
                          UART_TX_DATA_ADDR);
    Sys_DMA_ClearChannelStatus(UART_TX_DMA_CHANNEL);
    return 0;
}

overflow_packet_t *createNode(uint8_t length, const uint8_t *data)
{
    overflow_packet_t *node = (overflow_packet_t *)malloc(offsetof(overflow_packet_t, data) + length);
    if (node == NULL)
        return NULL;
    memcpy(node->data, data, length);
    node->length = length;
    node->next = NULL;
    return node;
}

overflow_packet_t *removeNode(overflow_packet_t *head)
{
    overflow_packet_t *next = head->next;
    free(head);
    return next;
}

/* Offers bytes in pieces of at most one transfer, so a packet longer than a transfer still goes
 * out; returns how many bytes the transmitter took, stopping at its first refusal. */
static uint32_t UART_SendPieces(uint32_t length, const uint8_t *data)
{
    uint32_t sent = 0;
    while (sent < length)
    {
        uint32_t piece = length - sent;
        if (piece > UART_TX_MAX_SIZE)
            piece = UART_TX_MAX_SIZE;
        if (UART_FillTXBuffer(piece, data + sent) != 0)
            break;
        sent += piece;
    }
    return sent;
}

bool UART_DrainQueue(void)
{
    while (unhandled_packets != NULL)
    {
        overflow_packet_t *head = unhandled_packets;
        uint32_t sent = UART_SendPieces(head->length, head->data);
        if (sent < head->length)
        {
            /* The transmitter is full; what is left keeps the head of the queue. */
            memmove(head->data, head->data + sent, head->length - sent);
            head->length = (uint8_t)(head->length - sent);
            return false;
        }
        unhandled_packets = removeNode(head);
    }
    return true;
}

/* Whether the transmitter takes length bytes now, beside what its running transfer holds. A
 * transfer that ends meanwhile only makes more room. */
static bool UART_TakesWhole(uint32_t length)
{
    uint32_t held = 0;
    if (DMA_CTRL0_ALIAS(UART_TX_DMA_CHANNEL)->ENABLE_ALIAS)
        held = DMA_CTRL1(UART_TX_DMA_CHANNEL)->TRANSFER_LENGTH_SHORT;
    return held + length <= UART_TX_MAX_SIZE;
}

static void UART_AppendNode(overflow_packet_t *node)
{
    if (unhandled_packets == NULL)
    {
        unhandled_packets = node;
        return;
    }
    overflow_packet_t *last = unhandled_packets;
    while (last->next != NULL)
        last = last->next;
    last->next = node;
}

bool UART_ForwardPacket(uint8_t length, const uint8_t *data)
{
    bool queue_empty = UART_DrainQueue();
    if (length == 0)
        return true;
    if (queue_empty && UART_TakesWhole(length))
    {
        UART_FillTXBuffer(length, data);
        return true;
    }

    /* The node holds the whole packet before any of it goes out, so a packet without heap room
     * is refused whole and none of its bytes leave. */
    overflow_packet_t *node = createNode(length, data);
    if (node == NULL)
        return false;
    UART_AppendNode(node);
    /* Alone in the queue, it goes on to the transmitter as far as it fits. */
    if (queue_empty)
        UART_DrainQueue();
    return true;
}

int UART_Timer(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;

    ke_timer_set(UART_TEST_TIMER, TASK_APP, UART_TIMER_SETTING);
    timerFlag = 1;
    /* Otherwise the last writes of a burst would wait for a next write that may never come. */
    UART_DrainQueue();
    return KE_MSG_CONSUMED;
}
