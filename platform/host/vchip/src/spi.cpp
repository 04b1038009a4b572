// The SPI instances and their CMSIS-Driver interface. A transfer moves single-byte words in the
// instance's interrupts: the transmit interrupt starts a word, the shift engine clocks its bits
// onto the pads (mode 0: data out changes on the falling edge, both sides sample on the rising
// edge), and the receive interrupt stores the received byte, then asks for the next word or ends
// the transfer with the callback.
#include "vchip/spi.h"

#include "Driver_SPI.h"
#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/irq.h"
#include "vchip/pads.h"
#include "vchip/regs.h"
#include "vchip/time.h"
#include "vchip/trace.h"

namespace vchip::spi {
namespace {

constexpr uint32_t DRIVER_VERSION = ARM_DRIVER_VERSION_MAJOR_MINOR(1, 0);
constexpr uint32_t MAX_DIVIDER_SHIFT = 10;
constexpr uint32_t ISR_CYCLES = 32;         // entry, the word's work and return
constexpr uint32_t DRIVER_CALL_CYCLES = 16; // a driver call's register accesses
constexpr int BUSY_POLLS_BEFORE_IDLE = 4;
constexpr uint32_t SPI_SRC_ADDR = DIO_BASE + 0x64u;

struct Mode {
    uint32_t sclk, mosi, ssel;
};
const Mode MODES[INSTANCES] = {
    {DIO_MODE_SPI0_SCLK, DIO_MODE_SPI0_MOSI, DIO_MODE_SPI0_SSEL},
    {DIO_MODE_SPI1_SCLK, DIO_MODE_SPI1_MOSI, DIO_MODE_SPI1_SSEL},
};
const int RX_LINE[INSTANCES] = {SPI0_RX_IRQn, SPI1_RX_IRQn};
const int TX_LINE[INSTANCES] = {SPI0_TX_IRQn, SPI1_TX_IRQn};
const char *const NAME[INSTANCES] = {"SPI0", "SPI1"};
// Names of the tables that enter_master looks up in the image, so the board's wiring comes from
// the application and not from this model.
const char *const PINS_SYMBOL[INSTANCES] = {"SPI0_Pins", "SPI1_Pins"};

// State of one SPI. reset() clears all of it, armed events and counters included. The driver calls
// set up a transfer here and the interrupts and edge events then carry it on, so a driver call
// that changes the transfer fields must first check busy or stop the transfer through
// abort_transfer.
struct Instance {
    ARM_SPI_SignalEvent_t cb;
    bool initialized, powered, master;
    bool sw_ss, lsb_first;
    uint32_t bus_hz;
    Time bit_time;
    uint32_t last_master_control, last_master_hz;
    bool ss_active;
    uint8_t default_tx;
    // the running transfer
    bool busy;
    const uint8_t *out;
    uint8_t *in;
    // While a transfer runs, received <= started <= num, and started is at most one ahead of
    // received, because tx_isr starts no word until the previous byte was taken. After an abort
    // the counts stay as they were, so GetDataCount still tells how many bytes arrived.
    uint32_t num, started, received;
    // shift_in is the word being assembled. rx_byte holds the finished one from the last falling
    // edge until rx_isr takes it, and rx_full marks that span.
    uint8_t shift_out, shift_in, rx_byte;
    int bit;
    bool word_in_flight, rx_full;
    EventId edge;
    // A word shifted in one go: its edges k = 1..15 (odd rising, even falling) fall at
    // word_start + k * bit_time / 2 and are replayed in order, when due or as soon as anything
    // could see them; the last falling edge is an event of its own, as always.
    bool deferred;
    Time word_start;
    int edges_done;
    bool data_lost, mode_fault;
    // event_alone is delivered with the first received word, in a callback of its own.
    // event_with_completion is merged into the callback that ends the transfer.
    uint32_t event_alone, event_with_completion; // injected into this transfer
    // Only the first eight bytes of each direction are kept, for the trace line; longer transfers
    // run on without being logged further.
    uint8_t sent_log[8], recv_log[8];
    // armed for the next transfer
    uint32_t next_alone, next_with_completion;
    int busy_polls;
    int refused;
};

Instance inst[INSTANCES];
bool traced_elsewhere; // a setting of the board around the chip: survives resets
bool (*word_check)();   // the board's say on shifting a word in one go; survives resets
bool replaying;
// Words now deferred over both instances. It is 0 or 1, because may_defer refuses while one is
// outstanding, and it lets catch_up_words return at once in the common case.
int deferred_words;

// Converts core clock cycles to simulated time: 32 cycles at 64 MHz are half a microsecond. The
// clock is read at each call, so a changed SystemCoreClock counts from the next conversion, and a
// zero clock is taken as 1 Hz to avoid dividing by zero.
Time cycles(uint32_t n)
{
    uint32_t clk = SystemCoreClock ? SystemCoreClock : 1;
    return static_cast<Time>(n) * SEC / clk;
}

int out_bit(const Instance &s)
{
    // s.bit counts bits in the order they are sent, so MSB first has to mirror it. For 0xA0 sent
    // MSB first, bits 0, 1 and 2 read positions 7, 6 and 5 and give 1, 0, 1.
    int pos = s.lsb_first ? s.bit : 7 - s.bit;
    return (s.shift_out >> pos) & 1;
}

void rising_edge(int n);

// True while the word has more bits.
bool shift_falling(int n)
{
    Instance &s = inst[n];
    // The clock falls before the data line changes, so the level the other side sampled at the
    // rising edge holds until the clock is low again.
    pads::set_function_output(MODES[n].sclk, 0);
    s.bit++;
    if (s.bit < 8) {
        pads::set_function_output(MODES[n].mosi, out_bit(s));
        return true;
    }
    // This is the eighth falling edge. The byte and its flag have to be in place before the
    // interrupt is pended, because rx_isr ignores an interrupt that finds rx_full clear.
    s.word_in_flight = false;
    s.rx_byte = s.shift_in;
    s.rx_full = true;
    irq::pend(RX_LINE[n]);
    return false;
}

void shift_rising(int n)
{
    Instance &s = inst[n];
    // The input is sampled before the clock goes high, so anything that reacts to the rising edge
    // cannot alter the bit being read. The pad number is read from the source register at every
    // bit, so the register and not a cached copy decides which pad is sampled.
    int level = pads::level(static_cast<int>(regs::peek(SPI_SRC_ADDR + 4u * n) & 0xF));
    if (s.lsb_first)
        s.shift_in = static_cast<uint8_t>(s.shift_in | (level << s.bit));
    else
        s.shift_in = static_cast<uint8_t>((s.shift_in << 1) | level);
    pads::set_function_output(MODES[n].sclk, 1);
}

// falling_edge and rising_edge schedule each other half a bit apart. The chain stops when
// shift_falling reports the word done, and inst[n].edge holds the one pending event, which is what
// abort_transfer cancels.
void falling_edge(int n)
{
    if (shift_falling(n))
        inst[n].edge = schedule_in(inst[n].bit_time / 2, [n] { rising_edge(n); });
}

void rising_edge(int n)
{
    shift_rising(n);
    inst[n].edge = schedule_in(inst[n].bit_time / 2, [n] { falling_edge(n); });
}

// A word has 16 edges, eight rising and eight falling. The sixteenth is left out because it pends
// the receive interrupt, which has to happen at its proper time and not during a replay.
constexpr int DEFERRED_EDGES = 15;

Time edge_time(const Instance &s, int k) { return s.word_start + static_cast<Time>(k) * (s.bit_time / 2); }

// Replays the deferred edges up to edge k.
void replay(int n, int k)
{
    Instance &s = inst[n];
    // The shift functions touch the pads, and reset() registers catch_up_words with them. The flag
    // makes that hook return at once, so a replay cannot start another inside itself.
    replaying = true;
    while (s.edges_done < k) {
        // The increment comes first, so edges_done already names the edge being applied: 1 is
        // rising, 2 falling, up to 15, which is rising.
        if (++s.edges_done % 2)
            shift_rising(n);
        else
            shift_falling(n);
    }
    replaying = false;
}

void end_deferral(int n)
{
    inst[n].deferred = false;
    deferred_words--;
}

// The deferred word's edges all fell: replay them, then the last falling edge as an event.
void deferred_due(int n)
{
    replay(n, DEFERRED_EDGES);
    end_deferral(n);
    inst[n].edge = schedule_in(inst[n].bit_time / 2, [n] { falling_edge(n); });
}

// Something may look: the edges that fell are replayed and the rest of the word goes on edge by
// edge, as if it had never been deferred.
void catch_up_words()
{
    if (!deferred_words || replaying)
        return;
    for (int n = 0; n < INSTANCES; n++) {
        Instance &s = inst[n];
        if (!s.deferred)
            continue;
        int due = 0;
        // Counts the edges whose time has come, an edge falling exactly now included. With half a
        // bit of 100 units and 350 units gone since word_start, edges 1 to 3 are due and edge 4, a
        // falling one, is scheduled at 400.
        while (due < DEFERRED_EDGES && edge_time(s, due + 1) <= now())
            due++;
        replay(n, due);
        end_deferral(n);
        // The pending event is still the one for the whole word. If it stayed, deferred_due would
        // later run on a word that is already going edge by edge.
        cancel(s.edge);
        int next = due + 1;
        s.edge = schedule_at(edge_time(s, next), [n, next] {
            if (next % 2)
                rising_edge(n);
            else
                falling_edge(n);
        });
    }
}

// A word may be shifted in one go when nobody can see its edges at their times and the board
// says so (it reports nothing from them, such as contention, while it is as it is now).
bool may_defer(int n)
{
    Instance &s = inst[n];
    int input = static_cast<int>(regs::peek(SPI_SRC_ADDR + 4u * n) & 0xF);
    // A bit time below 2 would make half a bit zero, putting all edges at the same moment. The
    // one-word limit means that when both instances are busy, the second goes edge by edge.
    // Without a registered word check, the pads alone decide.
    return s.bit_time >= 2 && deferred_words == 0 && !pads::bus_edges_timed(MODES[n].sclk, MODES[n].mosi, input) &&
           (!word_check || word_check());
}

void start_word(int n)
{
    Instance &s = inst[n];
    // Without an output buffer, as in Receive, every word sends the default value. started is the
    // index of this word until it is incremented below.
    s.shift_out = s.out ? s.out[s.started] : s.default_tx;
    if (s.started < sizeof s.sent_log)
        s.sent_log[s.started] = s.shift_out;
    s.started++;
    s.shift_in = 0;
    s.bit = 0;
    s.word_in_flight = true;
    // The first data bit goes out before any clock edge, since mode 0 samples it at the first
    // rising edge half a bit later.
    pads::set_function_output(MODES[n].mosi, out_bit(s));
    if (may_defer(n)) {
        s.deferred = true;
        deferred_words++;
        s.word_start = now();
        s.edges_done = 0;
        // The single event stands for edges 1 to 15 and fires when the last of them is due;
        // deferred_due then leaves edge 16 to falling_edge.
        s.edge = schedule_at(edge_time(s, DEFERRED_EDGES), [n] { deferred_due(n); });
        return;
    }
    s.edge = schedule_in(s.bit_time / 2, [n] { rising_edge(n); });
}

void tx_isr(int n)
{
    cpu_delay(cycles(ISR_CYCLES));
    Internal in;
    Instance &s = inst[n];
    // The interrupt may arrive with nothing to send, for example when it was pended before an
    // abort or by software. These conditions make such an entry harmless and keep a word from
    // starting while one is still shifting or its byte has not been taken.
    if (s.busy && !s.word_in_flight && !s.rx_full && s.started < s.num)
        start_word(n);
}

// Records injected faults in the flags that GetStatus reports. They stay set until the next
// start() clears them, even after the transfer has ended.
void note_event(int n, uint32_t event)
{
    Instance &s = inst[n];
    if (event & ARM_SPI_EVENT_DATA_LOST)
        s.data_lost = true;
    if (event & ARM_SPI_EVENT_MODE_FAULT)
        s.mode_fault = true;
    if (event & (ARM_SPI_EVENT_DATA_LOST | ARM_SPI_EVENT_MODE_FAULT))
        trace::emit(trace::spi, NAME[n], trace::fmt("event word 0x%x (injected)", event));
}

void rx_isr(int n)
{
    cpu_delay(cycles(ISR_CYCLES));
    uint32_t alone = 0, done = 0;
    ARM_SPI_SignalEvent_t cb;
    {
        Internal in;
        Instance &s = inst[n];
        cb = s.cb;
        // A receive interrupt left over from an aborted transfer finds busy or rx_full clear and
        // returns, so it neither stores a byte nor calls the callback.
        if (!s.busy || !s.rx_full)
            return;
        s.rx_full = false;
        // Send has no input buffer: the byte is dropped but still counted, because the count is
        // what ends the transfer.
        if (s.in)
            s.in[s.received] = s.rx_byte;
        if (s.received < sizeof s.recv_log)
            s.recv_log[s.received] = s.rx_byte;
        s.received++;
        // Cleared as it is taken, so it is signalled once, with the first word. In a one-word
        // transfer the application therefore gets two callbacks, this event first and the
        // completion second.
        if (s.event_alone) {
            alone = s.event_alone;
            s.event_alone = 0;
            note_event(n, alone);
        }
        if (s.received < s.num) {
            irq::pend(TX_LINE[n]);
        } else {
            // busy drops before the callback runs, so the application may start its next transfer
            // from inside it without being refused.
            s.busy = false;
            done = ARM_SPI_EVENT_TRANSFER_COMPLETE | s.event_with_completion;
            note_event(n, s.event_with_completion);
            s.event_with_completion = 0;
            if (!traced_elsewhere) {
                uint32_t logged = s.num < sizeof s.sent_log ? s.num : sizeof s.sent_log;
                if (trace::enabled(trace::spi))
                    trace::emit(trace::spi, NAME[n],
                                trace::fmt("%s %s, received %s", s.in ? "transfer" : "sent",
                                           trace::hex(s.sent_log, logged).c_str(), trace::hex(s.recv_log, logged).c_str()));
            }
        }
    }
    // The callback is the application's: it runs in this interrupt, outside the chip's own code.
    if (cb && alone)
        cb(alone);
    if (cb && done)
        cb(done);
}

void spi0_rx_isr() { rx_isr(0); }
void spi0_tx_isr() { tx_isr(0); }
void spi1_rx_isr() { rx_isr(1); }
void spi1_tx_isr() { tx_isr(1); }

void nvic_lines(int n, bool enable)
{
    uint32_t base = NVIC_BASE + (enable ? 0x000u : 0x080u);
    for (int line : {RX_LINE[n], TX_LINE[n]})
        regs::write(base + 4u * static_cast<uint32_t>(line / 32), 4, 1u << (line % 32));
}

void abort_transfer(int n)
{
    // Edges that already fell are applied first, and the deferral ends with its count corrected.
    // What remains is an ordinary edge event, which the cancel below removes. No callback is made
    // for an aborted transfer.
    catch_up_words();
    Instance &s = inst[n];
    cancel(s.edge);
    s.busy = false;
    s.word_in_flight = false;
    s.rx_full = false;
    s.event_alone = s.event_with_completion = 0;
    pads::set_function_output(MODES[n].sclk, 0);
}

int32_t refuse_busy(int n, const char *what, uint32_t control)
{
    inst[n].refused++;
    if (trace::enabled(trace::spi))
        trace::emit(trace::spi, NAME[n], trace::fmt("%s 0x%x refused: transfer in progress", what, control));
    return ARM_DRIVER_ERROR_BUSY;
}

// The highest core clock / 2^k (k 1 to 10) not above the asked rate; 0 when none is.
uint32_t pick_rate(uint32_t asked, uint32_t &shift)
{
    uint32_t clk = SystemCoreClock;
    // The divider grows until the rate fits: at a 48 MHz core clock, asking for 10 MHz tries 24
    // and 12 MHz and settles on 6 MHz with shift 3. The test above zero keeps a very low core
    // clock from yielding a rate of 0 Hz.
    for (shift = 1; shift <= MAX_DIVIDER_SHIFT; shift++)
        if ((clk >> shift) <= asked && (clk >> shift) > 0)
            return clk >> shift;
    return 0;
}

int32_t set_speed(int n, uint32_t asked)
{
    uint32_t shift;
    uint32_t hz = pick_rate(asked, shift);
    // Failure leaves the previous rate and bit time in force. On success, both come from the same
    // shift, so the reported speed and the timing of the edges agree.
    if (!hz)
        return ARM_DRIVER_ERROR_PARAMETER;
    inst[n].bus_hz = hz;
    inst[n].bit_time = cycles(1u << shift);
    return ARM_DRIVER_OK;
}

bool valid_pins(const SPI_PINS &p)
{
    return p.mosi < pads::COUNT && p.miso < pads::COUNT && p.ssel < pads::COUNT && p.sclk < pads::COUNT;
}

void hand_pads_over(int n, const SPI_PINS &p)
{
    Instance &s = inst[n];
    const Mode &m = MODES[n];
    // Idle levels are set before the pads are switched to the SPI functions, so the clock starts
    // low and the select line does not dip when the pad is handed over.
    pads::set_function_output(m.sclk, 0);
    pads::set_function_output(m.ssel, s.ss_active ? 0 : 1);
    auto cfg = [](uint32_t pad, uint32_t word) { regs::write(DIO_BASE + 4u * pad, 4, word); };
    cfg(p.sclk, m.sclk);
    cfg(p.mosi, m.mosi);
    // With an unused select line, the pad is neither configured nor marked as a bus pad and stays
    // free for the application.
    if (s.sw_ss)
        cfg(p.ssel, m.ssel);
    cfg(p.miso, DIO_MODE_INPUT | DIO_INPUT_ENABLE);
    regs::write(SPI_SRC_ADDR + 4u * static_cast<uint32_t>(n), 4, p.miso);
    for (int pad : {p.sclk, p.mosi, p.miso})
        pads::set_bus_pad(pad, true);
    if (s.sw_ss)
        pads::set_bus_pad(p.ssel, true);
}

int32_t enter_master(int n, uint32_t control, uint32_t arg)
{
    Instance &s = inst[n];
    if ((control & ARM_SPI_FRAME_FORMAT_Msk) != ARM_SPI_CPOL0_CPHA0)
        return ARM_SPI_ERROR_FRAME_FORMAT;
    if (((control & ARM_SPI_DATA_BITS_Msk) >> ARM_SPI_DATA_BITS_Pos) != 8)
        return ARM_SPI_ERROR_DATA_BITS;
    uint32_t ss = control & ARM_SPI_SS_MASTER_MODE_Msk;
    if (ss != ARM_SPI_SS_MASTER_SW && ss != ARM_SPI_SS_MASTER_UNUSED)
        return ARM_SPI_ERROR_SS_MODE;
    auto *pins = static_cast<const SPI_PINS *>(image_symbol(PINS_SYMBOL[n]));
    if (!pins || !valid_pins(*pins)) {
        fault(trace::fmt("%s entered master mode but the image has no valid pin table %s", NAME[n], PINS_SYMBOL[n]));
        return ARM_DRIVER_ERROR;
    }
    // All arguments and the pin table are checked before master state or pads change, so a refused
    // call leaves an earlier master setup working.
    int32_t r = set_speed(n, arg);
    if (r != ARM_DRIVER_OK)
        return r;
    s.sw_ss = ss == ARM_SPI_SS_MASTER_SW;
    s.lsb_first = (control & ARM_SPI_BIT_ORDER_Msk) == ARM_SPI_LSB_MSB;
    s.master = true;
    hand_pads_over(n, *pins);
    // Applications often set the same mode before every transfer; only a changed control word or
    // rate is traced. The first entry is traced because the remembered rate starts at 0.
    if (control != s.last_master_control || s.bus_hz != s.last_master_hz) {
        s.last_master_control = control;
        s.last_master_hz = s.bus_hz;
        if (trace::enabled(trace::spi))
            trace::emit(trace::spi, NAME[n],
                        trace::fmt("master mode, %u Hz, %s first, sclk %s mosi %s miso %s ssel %s", s.bus_hz,
                                   s.lsb_first ? "LSB" : "MSB", pads::pad_name(pins->sclk), pads::pad_name(pins->mosi),
                                   pads::pad_name(pins->miso), s.sw_ss ? pads::pad_name(pins->ssel) : "unused"));
    }
    return ARM_DRIVER_OK;
}

int32_t control(int n, uint32_t control, uint32_t arg)
{
    Instance &s = inst[n];
    if (!s.powered)
        return ARM_DRIVER_ERROR;
    // Reading the speed and aborting are handled before the busy check, because they must work
    // during a transfer. Everything after it would change the format, pads or select line under a
    // moving word, and is refused.
    uint32_t code = control & ARM_SPI_CONTROL_Msk;
    switch (code) {
    case ARM_SPI_GET_BUS_SPEED:
        return static_cast<int32_t>(s.bus_hz);
    case ARM_SPI_ABORT_TRANSFER:
        abort_transfer(n);
        return ARM_DRIVER_OK;
    default:
        break;
    }
    if (s.busy)
        return refuse_busy(n, "Control", control);
    switch (code) {
    case ARM_SPI_MODE_INACTIVE:
        s.master = false;
        return ARM_DRIVER_OK;
    case ARM_SPI_MODE_MASTER:
        return enter_master(n, control, arg);
    case ARM_SPI_MODE_SLAVE:
    case ARM_SPI_MODE_MASTER_SIMPLEX:
    case ARM_SPI_MODE_SLAVE_SIMPLEX:
        return ARM_SPI_ERROR_MODE;
    case ARM_SPI_SET_BUS_SPEED:
        return set_speed(n, arg);
    case ARM_SPI_SET_DEFAULT_TX_VALUE:
        s.default_tx = static_cast<uint8_t>(arg);
        return ARM_DRIVER_OK;
    case ARM_SPI_CONTROL_SS:
        // The select line can be driven only in master mode with software select, since only then
        // was its pad handed over. The line is active low.
        if (!s.master || !s.sw_ss)
            return ARM_DRIVER_ERROR;
        s.ss_active = arg == ARM_SPI_SS_ACTIVE;
        pads::set_function_output(MODES[n].ssel, s.ss_active ? 0 : 1);
        return ARM_DRIVER_OK;
    default:
        return ARM_DRIVER_ERROR_UNSUPPORTED;
    }
}

int32_t start(int n, const void *out, void *in, uint32_t num)
{
    Instance &s = inst[n];
    if (!s.powered || !s.master)
        return ARM_DRIVER_ERROR;
    if (num == 0 || (!out && !in))
        return ARM_DRIVER_ERROR_PARAMETER;
    if (s.busy)
        return refuse_busy(n, "transfer of", num);
    s.out = static_cast<const uint8_t *>(out);
    s.in = static_cast<uint8_t *>(in);
    s.num = num;
    s.started = s.received = 0;
    s.data_lost = s.mode_fault = false;
    // Armed events move into this transfer and are disarmed, so they affect it alone. A call
    // refused above leaves them armed for the next one that is accepted.
    s.event_alone = s.next_alone;
    s.event_with_completion = s.next_with_completion;
    s.next_alone = s.next_with_completion = 0;
    s.busy = true;
    // Nothing is shifted here: the call returns with the transfer pending, and tx_isr starts the
    // first word. The caller's buffers are used directly and must stay valid until completion or
    // abort.
    irq::pend(TX_LINE[n]);
    return ARM_DRIVER_OK;
}

int32_t initialize(int n, ARM_SPI_SignalEvent_t cb)
{
    inst[n].cb = cb;
    inst[n].initialized = true;
    return ARM_DRIVER_OK;
}

int32_t power(int n, ARM_POWER_STATE state)
{
    Instance &s = inst[n];
    switch (state) {
    case ARM_POWER_FULL:
        if (!s.initialized)
            return ARM_DRIVER_ERROR;
        s.powered = true;
        nvic_lines(n, true);
        return ARM_DRIVER_OK;
    case ARM_POWER_OFF:
        // Works from any state. The transfer is stopped before the lines are disabled, and the
        // master flag is dropped, so the mode has to be set again after the next power-up.
        abort_transfer(n);
        nvic_lines(n, false);
        s.powered = false;
        s.master = false;
        return ARM_DRIVER_OK;
    default:
        return ARM_DRIVER_ERROR_UNSUPPORTED;
    }
}

int32_t uninitialize(int n)
{
    // Powering off first stops the transfer while the instance is still whole; only then is the
    // callback forgotten.
    power(n, ARM_POWER_OFF);
    inst[n].initialized = false;
    inst[n].cb = nullptr;
    return ARM_DRIVER_OK;
}

ARM_SPI_STATUS status(int n)
{
    Instance &s = inst[n];
    ARM_SPI_STATUS st{};
    st.busy = s.busy;
    st.data_lost = s.data_lost;
    st.mode_fault = s.mode_fault;
    return st;
}

void reset()
{
    for (int n = 0; n < INSTANCES; n++) {
        // The event has to be cancelled while its id is still known. Clearing the instance first
        // would leave it to fire later on a fresh state.
        cancel(inst[n].edge);
        inst[n] = Instance{};
    }
    deferred_words = 0;
    replaying = false;
    pads::set_catch_up(catch_up_words);
    irq::bind(SPI0_RX_IRQn, spi0_rx_isr);
    irq::bind(SPI0_TX_IRQn, spi0_tx_isr);
    irq::bind(SPI1_RX_IRQn, spi1_rx_isr);
    irq::bind(SPI1_TX_IRQn, spi1_tx_isr);
}

Component component(35, "spi", reset);

// Every entry point is a sync point of the chip, on its way in and out, and takes its time.
template <typename F>
auto entry(F f)
{
    cpu_sync();
    cpu_delay(cycles(DRIVER_CALL_CYCLES));
    // The result is declared outside the inner scope so that Internal ends before the second sync.
    // f therefore has to return a value of a default-constructible type.
    decltype(f()) r;
    {
        Internal in;
        r = f();
    }
    cpu_sync();
    return r;
}

template <int N>
struct Api {
    static ARM_DRIVER_VERSION GetVersion() { return {ARM_SPI_API_VERSION, DRIVER_VERSION}; }
    static ARM_SPI_CAPABILITIES GetCapabilities()
    {
        ARM_SPI_CAPABILITIES c{};
        c.event_mode_fault = 1;
        return c;
    }
    static int32_t Initialize(ARM_SPI_SignalEvent_t cb)
    {
        return entry([&] { return initialize(N, cb); });
    }
    static int32_t Uninitialize()
    {
        return entry([] { return uninitialize(N); });
    }
    static int32_t PowerControl(ARM_POWER_STATE state)
    {
        return entry([&] { return power(N, state); });
    }
    static int32_t Send(const void *data, uint32_t num)
    {
        return entry([&] { return start(N, data, nullptr, num); });
    }
    static int32_t Receive(void *data, uint32_t num)
    {
        return entry([&] { return start(N, nullptr, data, num); });
    }
    static int32_t Transfer(const void *out, void *in, uint32_t num)
    {
        return entry([&] { return start(N, out, in, num); });
    }
    static uint32_t GetDataCount()
    {
        return entry([] { return inst[N].received; });
    }
    static int32_t Control(uint32_t c, uint32_t arg)
    {
        return entry([&] { return control(N, c, arg); });
    }
    // A polling loop on the busy bit idles to the next event, as the register spin detector does.
    static ARM_SPI_STATUS GetStatus()
    {
        ARM_SPI_STATUS st = entry([] { return status(N); });
        Instance &s = inst[N];
        // Four busy polls in a row make the chip wait for its next event, which moves simulated
        // time on instead of spinning. The status was taken before the wait, so the caller learns
        // of the change at its next poll.
        if (!st.busy) {
            s.busy_polls = 0;
        } else if (++s.busy_polls >= BUSY_POLLS_BEFORE_IDLE) {
            s.busy_polls = 0;
            cpu_wait_event();
        }
        return st;
    }
};

} // namespace

// Arms events for the next accepted transfer, not for the one running. Repeated calls add their
// bits together, and a reset drops them.
void inject_event(int n, uint32_t event, bool with_completion)
{
    if (n < 0 || n >= INSTANCES)
        return;
    (with_completion ? inst[n].next_with_completion : inst[n].next_alone) |= event;
}

bool busy(int n) { return n >= 0 && n < INSTANCES && inst[n].busy; }
bool receiving(int n) { return busy(n) && inst[n].in != nullptr; }
bool master(int n) { return n >= 0 && n < INSTANCES && inst[n].master; }
bool selected(int n) { return n >= 0 && n < INSTANCES && inst[n].master && inst[n].sw_ss && inst[n].ss_active; }
uint32_t bus_hz(int n) { return (n >= 0 && n < INSTANCES) ? inst[n].bus_hz : 0; }
int refused_busy(int n) { return (n >= 0 && n < INSTANCES) ? inst[n].refused : 0; }
void set_frames_traced_elsewhere(bool on) { traced_elsewhere = on; }
void set_word_check(bool (*check)()) { word_check = check; }
void catch_up() { catch_up_words(); }

} // namespace vchip::spi

// The entries fill the driver structure by position, so their order has to follow the member order
// of ARM_DRIVER_SPI.
#define SPI_DRIVER(N)                                                                                              \
    {                                                                                                              \
        vchip::spi::Api<N>::GetVersion, vchip::spi::Api<N>::GetCapabilities, vchip::spi::Api<N>::Initialize,       \
            vchip::spi::Api<N>::Uninitialize, vchip::spi::Api<N>::PowerControl, vchip::spi::Api<N>::Send,          \
            vchip::spi::Api<N>::Receive, vchip::spi::Api<N>::Transfer, vchip::spi::Api<N>::GetDataCount,           \
            vchip::spi::Api<N>::Control, vchip::spi::Api<N>::GetStatus                                             \
    }

extern "C" {
ARM_DRIVER_SPI Driver_SPI0 = SPI_DRIVER(0);
ARM_DRIVER_SPI Driver_SPI1 = SPI_DRIVER(1);
}
