/* Output sequencing of the second board's front ends, whose data outputs share one line: while
 * one chip is programmed or read, the other chip's output is off the line. */
#ifndef SPI_TRISTATE_H
#define SPI_TRISTATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Write mode first: a chip in read mode would not take register 35. */
void AFEtristate(void);
void AFEtristate2(void);
void AFEoutputon(void);
void AFEoutputon2(void);

#ifdef __cplusplus
}
#endif

#endif
