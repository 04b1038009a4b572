/* Measurement tick of the second board: reads the sample registers of both front ends, each
 * while the other chip's output is off the shared line, and packs four tagged readings. */
#include "app.h"
#include "ble_custom.h"
#include "SPI.h"
#include "SPI_tristate.h"

#define AFE_READ_WAIT_S 0.0005
#define READING_TAG_SHIFT 28u

typedef void (*afe_transfer_t)(uint8_t address, uint32_t data, uint8_t *received);

/* Reading word: the tag in bits 31..28, the sample in bits 23..0 from received bytes 1 to 3.
 * Byte 0 came in during the address and means nothing. */
static uint32_t AFE_Read(afe_transfer_t transfer, uint8_t reg, uint32_t tag)
{
    uint8_t received[AFE_FRAME_LEN];

    transfer(reg, 0, received);
    uint32_t w = (tag << READING_TAG_SHIFT) | ((uint32_t)received[1] << 16) | ((uint32_t)received[2] << 8) |
                 (uint32_t)received[3];
    AFE_Delay(AFE_READ_WAIT_S);
    return w;
}

/* The field is notified least significant byte first, so it holds the reading word with its
 * bytes reversed: the tag byte leaves first, then the sample, most significant byte first. */
static uint32_t AFE_Pack(uint32_t w)
{
    uint32_t ident = (w >> 24) & 0xFFu;
    uint32_t MSB = (w >> 16) & 0xFFu;
    uint32_t mSB = (w >> 8) & 0xFFu;
    uint32_t LSB = w & 0xFFu;
    return (LSB << 24) + (mSB << 16) + (MSB << 8) + ident;
}

int APP_Timer(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;

    if (!APP_TickStart(TB_TICK_DIVIDER))
        return KE_MSG_CONSUMED;

    cs_env.tb_value_changed = 1;

    AFEtristate2();
    AFEreadmode();
    uint32_t w1 = AFE_Read(AFEtransfer, AFE_REG_SAMPLE1, 1);
    uint32_t w2 = AFE_Read(AFEtransfer, AFE_REG_SAMPLE2, 2);
    AFEoutputon2();

    AFEtristate();
    AFEreadmode2();
    uint32_t w3 = AFE_Read(AFEtransfer2, AFE_REG_SAMPLE1, 3);
    uint32_t w4 = AFE_Read(AFEtransfer2, AFE_REG_SAMPLE2, 4);
    /* AFE1 stays in write mode until the next tick; both outputs are on again. */
    AFEoutputon();

    cs_env.tb_value_changed = 0;

    cs_env.tb1_value = AFE_Pack(w1);
    cs_env.tb2_value = AFE_Pack(w2);
    cs_env.tb3_value = AFE_Pack(w3);
    cs_env.tb4_value = AFE_Pack(w4);
    cs_env.send_tb_ntf = 1;
    return KE_MSG_CONSUMED;
}
