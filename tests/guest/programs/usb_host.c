/* A minimal USB host stack for the S3C2410's OHCI host controller
 * (0x49000000) and the bulk-only mass-storage disk on root port 1, written
 * the way a small boot loader or RTOS driver would be: HCCA, endpoint and
 * transfer descriptors and buffers in SDRAM, the done queue reaped from the
 * HCCA whenever HcInterruptStatus shows WDH, and nothing but polling.
 *
 * It resets the controller, powers and resets the port, enumerates the
 * device (descriptors, SET_ADDRESS, SET_CONFIGURATION, Get Max LUN), then
 * speaks SCSI over bulk-only transport: INQUIRY, TEST UNIT READY, READ
 * CAPACITY, MODE SENSE, READ(10) of the partition table, the FAT16 boot
 * sector and the root directory, and WRITE(10) over the first sectors of
 * the first MP3 file in the root, read back and compared, and a read into a
 * buffer that jumps from the end of one page to BE's page. Then the error
 * paths: a stalled descriptor request, reads past the end, an unknown
 * opcode, a CBW with a bad signature, buffers the controller cannot address,
 * endpoint lists that point outside SDRAM and a list that loops.
 *
 * The written pattern is: byte i of sector s of the file is
 * (i * 7 + s * 0x35 + 0x11) & 0xFF, for s = 0, 1, 2. The host-side test
 * copies the file out of the image afterwards and expects exactly that. */
#include "runtime.h"
#include "s3c2410.h"

/* ---- OHCI registers and bits ---------------------------------------------- */

#define OHCI_BASE 0x49000000u
#define HC_REVISION REG32(OHCI_BASE + 0x00)
#define HC_CONTROL REG32(OHCI_BASE + 0x04)
#define HC_COMMAND_STATUS REG32(OHCI_BASE + 0x08)
#define HC_INT_STATUS REG32(OHCI_BASE + 0x0C)
#define HC_INT_ENABLE REG32(OHCI_BASE + 0x10)
#define HC_INT_DISABLE REG32(OHCI_BASE + 0x14)
#define HC_HCCA REG32(OHCI_BASE + 0x18)
#define HC_CONTROL_HEAD_ED REG32(OHCI_BASE + 0x20)
#define HC_BULK_HEAD_ED REG32(OHCI_BASE + 0x28)
#define HC_DONE_HEAD REG32(OHCI_BASE + 0x30)
#define HC_FM_INTERVAL REG32(OHCI_BASE + 0x34)
#define HC_FM_NUMBER REG32(OHCI_BASE + 0x3C)
#define HC_PERIODIC_START REG32(OHCI_BASE + 0x40)
#define HC_RH_DESCRIPTOR_A REG32(OHCI_BASE + 0x48)
#define HC_RH_STATUS REG32(OHCI_BASE + 0x50)
#define HC_RH_PORT1 REG32(OHCI_BASE + 0x54)

#define CTRL_CLE (1u << 4)
#define CTRL_BLE (1u << 5)
#define CTRL_HCFS_OPERATIONAL (2u << 6)

#define CMD_HCR (1u << 0)
#define CMD_CLF (1u << 1)
#define CMD_BLF (1u << 2)

#define INT_WDH (1u << 1)
#define INT_SF (1u << 2)
#define INT_UE (1u << 4)
#define INT_RHSC (1u << 6)
#define INT_MIE (1u << 31)
#define INT_USBH 26

#define RH_LPSC (1u << 16) /* write: set global power */
#define PORT_CCS (1u << 0)
#define PORT_PES (1u << 1)
#define PORT_PRS (1u << 4)
#define PORT_PPS (1u << 8)
#define PORT_CSC (1u << 16)
#define PORT_PRSC (1u << 20)

/* Endpoint descriptor control word and HeadP bits. */
#define ED_FA(a) ((uint32_t)(a)&0x7Fu)
#define ED_EN(e) (((uint32_t)(e)&0xFu) << 7)
#define ED_DIR_TD (0u << 11)
#define ED_DIR_OUT (1u << 11)
#define ED_DIR_IN (2u << 11)
#define ED_SKIP (1u << 14)
#define ED_MPS(m) (((uint32_t)(m)&0x7FFu) << 16)
#define ED_HALTED 1u
#define ED_CARRY 2u

/* Transfer descriptor control word. */
#define TD_ROUNDING (1u << 18)
#define TD_DP_SETUP (0u << 19)
#define TD_DP_OUT (1u << 19)
#define TD_DP_IN (2u << 19)
#define TD_DI(n) ((uint32_t)(n) << 21)
#define TD_T_CARRY (0u << 24)
#define TD_T_DATA0 (2u << 24)
#define TD_T_DATA1 (3u << 24)
#define TD_CC_NOT_ACCESSED (0xFu << 28)

#define CC_NO_ERROR 0u
#define CC_STALL 4u

/* ---- Memory the controller reads and writes ------------------------------- */

/* All in SDRAM above the program; the MMU is off, so these are the bus
 * addresses the controller sees. */
#define HCCA_ADDR 0x31000000u /* 256-byte aligned */
#define ED_ADDR 0x31000100u   /* 16-byte aligned */
#define ED_COUNT 8u
#define TD_ADDR 0x31000200u
#define TD_COUNT 48u
#define SETUP_BUF 0x31000800u
#define CBW_BUF 0x31000840u
#define CSW_BUF 0x31000880u
/* The data buffer starts 1 KB before a page end, so transfers above 1 KB
 * cross one page boundary, as the controller allows. */
#define XFER_BUF 0x31002C00u
#define SAVED_BUF 0x31008000u /* host-side copies, never given to the controller */

#define SECTOR 512u

struct ohci_ed {
    uint32_t control;
    uint32_t tail;
    uint32_t head;
    uint32_t next;
};

struct ohci_td {
    uint32_t control;
    uint32_t cbp;
    uint32_t next;
    uint32_t be;
};

#define HCCA_FRAME_NUMBER (*(volatile uint16_t *)(HCCA_ADDR + 0x80u))
#define HCCA_DONE_HEAD (*(volatile uint32_t *)(HCCA_ADDR + 0x84u))

static volatile struct ohci_ed *ed_at(uint32_t index) {
    return (volatile struct ohci_ed *)(uintptr_t)(ED_ADDR + index * 16u);
}

static volatile struct ohci_td *td_at(uint32_t address) { return (volatile struct ohci_td *)(uintptr_t)address; }

static volatile uint8_t *bytes_at(uint32_t address) { return (volatile uint8_t *)(uintptr_t)address; }

/* ---- Small helpers -------------------------------------------------------- */

static void put_byte(uint32_t value) {
    static const char hex[] = "0123456789abcdef";
    guest_putc(hex[(value >> 4) & 0xFu]);
    guest_putc(hex[value & 0xFu]);
}

static void put_line_hex(const char *what, uint32_t value) {
    guest_puts(what);
    guest_put_hex(value);
    guest_putc('\n');
}

static void put_chars(volatile const uint8_t *text, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) guest_putc((char)text[i]);
}

static uint32_t get16le(volatile const uint8_t *p) { return p[0] | ((uint32_t)p[1] << 8); }
static uint32_t get32le(volatile const uint8_t *p) { return get16le(p) | (get16le(p + 2) << 16); }
static uint32_t get32be(volatile const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static void put32le(volatile uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static void copy_bytes(volatile uint8_t *dst, volatile const uint8_t *src, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) dst[i] = src[i];
}

static void fill_bytes(volatile uint8_t *dst, uint8_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) dst[i] = value;
}

static int same_bytes(volatile const uint8_t *a, const uint8_t *b, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return 0;
    }
    return 1;
}

static int same_text(volatile const uint8_t *a, const char *text, uint32_t count) {
    return same_bytes(a, (const uint8_t *)text, count);
}

/* Prints "ok <what>" when cond holds, else fails the run with <what>. */
static void check(int cond, const char *what) {
    if (!cond) guest_fail(what);
    guest_puts("ok ");
    guest_puts(what);
    guest_putc('\n');
}

/* ---- Frames --------------------------------------------------------------- */

static uint32_t frame_number(void) { return HC_FM_NUMBER & 0xFFFFu; }

/* Waits until `frames` 1 ms frames have started. */
static void wait_frames(uint32_t frames) {
    const uint32_t start = frame_number();
    for (uint32_t spins = 0; ((frame_number() - start) & 0xFFFFu) < frames; ++spins) {
        GUEST_CHECK(spins < 4000000u, "the frame counter stopped");
    }
}

/* ---- Transfer descriptors: a pool with per-descriptor bookkeeping --------- */

struct td_info {
    uint8_t used;
    uint8_t retired;
    uint8_t cc;
    uint32_t start;  /* first buffer byte, 0 for none */
    uint32_t length; /* buffer bytes */
    uint32_t moved;  /* bytes the controller moved, once retired */
};

static struct td_info td_info[TD_COUNT];

static uint32_t td_address(uint32_t index) { return TD_ADDR + index * 16u; }

static uint32_t td_index(uint32_t address) {
    GUEST_CHECK(address >= TD_ADDR && address < TD_ADDR + TD_COUNT * 16u && (address & 0xFu) == 0,
                "the done queue names a descriptor outside the pool");
    return (address - TD_ADDR) / 16u;
}

static uint32_t td_alloc(void) {
    for (uint32_t i = 0; i < TD_COUNT; ++i) {
        if (!td_info[i].used) {
            td_info[i].used = 1;
            td_info[i].retired = 0;
            td_info[i].cc = 0xF;
            volatile struct ohci_td *td = td_at(td_address(i));
            td->control = 0;
            td->cbp = 0;
            td->next = 0;
            td->be = 0;
            return i;
        }
    }
    guest_fail("out of transfer descriptors");
}

static void td_free(uint32_t index) { td_info[index].used = 0; }

/* Takes every descriptor the controller wrote back to the HCCA's done head
 * (newest first) and acknowledges WDH so that the next batch can come. */
static void reap_done_queue(void) {
    if ((HC_INT_STATUS & INT_WDH) == 0) return;
    uint32_t head = HCCA_DONE_HEAD;
    GUEST_CHECK(HC_DONE_HEAD == head, "HcDoneHead differs from the HCCA done head");
    HCCA_DONE_HEAD = 0;
    for (uint32_t n = 0; (head & ~0xFu) != 0; ++n) {
        GUEST_CHECK(n < TD_COUNT, "the done queue loops");
        const uint32_t index = td_index(head & ~0xFu);
        struct td_info *info = &td_info[index];
        GUEST_CHECK(info->used && !info->retired, "a descriptor was retired twice");
        volatile struct ohci_td *td = td_at(head & ~0xFu);
        info->cc = (uint8_t)(td->control >> 28);
        info->moved = td->cbp == 0 ? info->length : td->cbp - info->start;
        info->retired = 1;
        head = td->next;
        td_free(index);
    }
    HC_INT_STATUS = INT_WDH;
}

/* ---- Pipes: one endpoint descriptor with its dummy tail descriptor --------- */

struct pipe {
    volatile struct ohci_ed *ed;
    uint32_t tail; /* dummy TD the next transfer fills; not yet handed over */
    uint32_t mps;
    uint32_t toggle; /* the data toggle the ED should carry (bulk pipes) */
};

static void pipe_open(struct pipe *p, uint32_t ed_index, uint32_t address, uint32_t endpoint, uint32_t dir,
                      uint32_t mps) {
    p->ed = ed_at(ed_index);
    p->tail = td_address(td_alloc());
    p->mps = mps;
    p->toggle = 0;
    p->ed->control = ED_FA(address) | ED_EN(endpoint) | dir | ED_MPS(mps);
    p->ed->tail = p->tail;
    p->ed->head = p->tail;
    p->ed->next = 0;
}

static void pipe_set_address(struct pipe *p, uint32_t address, uint32_t mps) {
    p->mps = mps;
    p->ed->control = (p->ed->control & ~(0x7Fu | (0x7FFu << 16))) | ED_FA(address) | ED_MPS(mps);
}

/* Fills the dummy tail as a transfer and appends a fresh dummy; the
 * controller sees it only once pipe_start moves TailP. */
static uint32_t queue_td_raw(struct pipe *p, uint32_t control, uint32_t cbp, uint32_t be, uint32_t length) {
    const uint32_t address = p->tail;
    const uint32_t index = td_index(address);
    const uint32_t dummy = td_address(td_alloc());
    volatile struct ohci_td *td = td_at(address);
    td->control = control | TD_DI(0) | TD_CC_NOT_ACCESSED;
    td->cbp = cbp;
    td->be = be;
    td->next = dummy;
    td_info[index].start = cbp;
    td_info[index].length = length;
    td_info[index].moved = 0;
    p->tail = dummy;
    return index;
}

static uint32_t queue_td(struct pipe *p, uint32_t control, uint32_t buffer, uint32_t length) {
    return queue_td_raw(p, control, length ? buffer : 0, length ? buffer + length - 1 : 0, length);
}

static void pipe_start(struct pipe *p) { p->ed->tail = p->tail; }

static int pipe_idle(const struct pipe *p) { return (p->ed->head & ~0xFu) == (p->ed->tail & ~0xFu); }

/* Takes back every descriptor still queued on the pipe and clears its halt
 * and toggle carry: what a driver does after a stall or a cancelled
 * transfer, with the ED skipped for a frame so the controller lets go. */
static void pipe_flush(struct pipe *p) {
    p->ed->control |= ED_SKIP;
    wait_frames(1);
    reap_done_queue();
    uint32_t address = p->ed->head & ~0xFu;
    for (uint32_t n = 0; address != p->tail; ++n) {
        GUEST_CHECK(n < TD_COUNT, "a pipe's descriptor chain does not reach its tail");
        const uint32_t index = td_index(address);
        address = td_at(address)->next & ~0xFu;
        td_free(index);
    }
    p->ed->tail = p->tail;
    p->ed->head = p->tail;
    p->toggle = 0;
    p->ed->control &= ~ED_SKIP;
}

/* Bookkeeping of the data toggle for a retired descriptor that moved
 * `moved` bytes: one toggle per packet, a zero-length packet included. */
static void pipe_count_packets(struct pipe *p, uint32_t moved) {
    uint32_t packets = p->mps == 0 ? moved : (moved + p->mps - 1) / p->mps;
    if (packets == 0) packets = 1;
    p->toggle ^= packets & 1u;
}

static int toggle_matches(const struct pipe *p) { return ((p->ed->head & ED_CARRY) != 0) == (p->toggle != 0); }

/* ---- The controller ------------------------------------------------------- */

static struct pipe control_pipe;
static struct pipe bulk_out;
static struct pipe bulk_in;
static uint32_t cbw_tag = 0x1000;

static void controller_reset(void) {
    put_line_hex("revision ", HC_REVISION);
    check(HC_REVISION == 0x10u, "OHCI 1.0 controller present");
    check(HC_RH_DESCRIPTOR_A == 0x202u, "root hub has two ports and no power switching");
    put_line_hex("port 1 ", HC_RH_PORT1);
    check((HC_RH_PORT1 & (PORT_CCS | PORT_CSC)) == (PORT_CCS | PORT_CSC), "device connected on port 1");

    HC_CONTROL = CTRL_HCFS_OPERATIONAL; /* so the reset visibly drops it */
    HC_COMMAND_STATUS = CMD_HCR;
    check(HC_CONTROL == 0, "controller reset clears HcControl");
    uint32_t spins = 0;
    while (HC_COMMAND_STATUS & CMD_HCR) {
        GUEST_CHECK(++spins < 100000u, "controller reset never finished");
    }
    check(HC_FM_INTERVAL == 0x2EDFu, "frame interval at its reset value");

    HC_HCCA = HCCA_ADDR | 0xFFu; /* the low 8 bits are not stored */
    check(HC_HCCA == HCCA_ADDR, "HCCA address aligned to 256 bytes");
    for (uint32_t i = 0; i < 256u; i += 4) REG32(HCCA_ADDR + i) = 0;
    HC_CONTROL_HEAD_ED = 0;
    HC_BULK_HEAD_ED = 0;
    HC_FM_INTERVAL = (0x2778u << 16) | 0x2EDFu;
    HC_PERIODIC_START = 0x2A2Fu;
    HC_INT_STATUS = 0xFFFFFFFFu;
    HC_INT_DISABLE = 0xFFFFFFFFu;
}

/* Port power, the port reset and its status-change interrupt; the
 * controller's interrupt is enabled but masked in INTMSK, so it shows only
 * in SRCPND. */
static void port_reset(void) {
    HC_RH_STATUS = RH_LPSC;
    check((HC_RH_PORT1 & PORT_PPS) != 0, "port 1 powered");
    HC_RH_PORT1 = PORT_CSC;
    check((HC_RH_PORT1 & PORT_CSC) == 0, "connect change acknowledged");

    INTMSK = 0xFFFFFFFFu;
    SRCPND = 1u << INT_USBH;
    HC_INT_ENABLE = INT_MIE | INT_RHSC;
    HC_RH_PORT1 = PORT_PRS;
    put_line_hex("port 1 after reset ", HC_RH_PORT1);
    check((HC_RH_PORT1 & (PORT_PES | PORT_PRS | PORT_PRSC)) == (PORT_PES | PORT_PRSC), "port reset enables port 1");
    check((HC_INT_STATUS & INT_RHSC) != 0, "root hub status change raised");
    check((SRCPND & (1u << INT_USBH)) != 0, "interrupt source 26 requested");
    HC_RH_PORT1 = PORT_PRSC;
    HC_INT_STATUS = INT_RHSC;
    SRCPND = 1u << INT_USBH;
    check((HC_RH_PORT1 & PORT_PRSC) == 0 && (SRCPND & (1u << INT_USBH)) == 0, "port change and interrupt cleared");
    HC_INT_DISABLE = INT_MIE | INT_RHSC;
    check(HC_INT_ENABLE == 0, "interrupts disabled again");
}

static void controller_start(void) {
    pipe_open(&control_pipe, 0, 0, 0, ED_DIR_TD, 8);
    HC_CONTROL_HEAD_ED = ED_ADDR + 0x4u; /* the low 4 bits are not stored */
    check(HC_CONTROL_HEAD_ED == ED_ADDR, "control list head aligned to 16 bytes");
    HC_CONTROL = CTRL_HCFS_OPERATIONAL | CTRL_CLE | CTRL_BLE;

    const uint32_t first = frame_number();
    wait_frames(3);
    const uint32_t hcca = HCCA_FRAME_NUMBER;
    const uint32_t reg = frame_number();
    put_line_hex("frame ", reg);
    check(((reg - first) & 0xFFFFu) >= 3u && ((reg - hcca) & 0xFFFFu) <= 1u, "frames counted into the HCCA");
    check((HC_INT_STATUS & INT_SF) != 0, "start of frame flagged");
    HC_INT_STATUS = INT_SF;
}

/* ---- Control transfers ----------------------------------------------------- */

/* The 8-byte SETUP packet, little-endian fields. */
static void write_setup(uint32_t request_type, uint32_t request, uint32_t value, uint32_t index, uint32_t length) {
    volatile uint8_t *setup = bytes_at(SETUP_BUF);
    setup[0] = (uint8_t)request_type;
    setup[1] = (uint8_t)request;
    setup[2] = (uint8_t)value;
    setup[3] = (uint8_t)(value >> 8);
    setup[4] = (uint8_t)index;
    setup[5] = (uint8_t)(index >> 8);
    setup[6] = (uint8_t)length;
    setup[7] = (uint8_t)(length >> 8);
}

/* Waits until the listed descriptors are retired, one of them failed or a
 * short packet ended the data stage early; returns the first non-zero
 * completion code, or 0. */
static uint32_t wait_transfer(const uint32_t *tds, uint32_t count, uint32_t frames) {
    const uint32_t start = frame_number();
    for (;;) {
        reap_done_queue();
        uint32_t retired = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const struct td_info *info = &td_info[tds[i]];
            if (!info->retired) continue;
            if (info->cc != CC_NO_ERROR) return info->cc;
            ++retired;
        }
        if (retired == count) return CC_NO_ERROR;
        GUEST_CHECK(((frame_number() - start) & 0xFFFFu) <= frames, "transfer timed out");
    }
}

struct control_result {
    uint32_t cc;     /* first non-zero completion code, 0 for success */
    uint32_t actual; /* bytes of the data stage */
};

/* One control transfer: SETUP (DATA0), an optional IN data stage (DATA1,
 * short packets allowed) and the status stage in the other direction. */
static struct control_result control_transfer(struct pipe *p, uint32_t request_type, uint32_t request, uint32_t value,
                                              uint32_t index, uint32_t length) {
    write_setup(request_type, request, value, index, length);
    fill_bytes(bytes_at(XFER_BUF), 0xEE, length);

    uint32_t tds[3];
    uint32_t count = 0;
    tds[count++] = queue_td(p, TD_DP_SETUP | TD_T_DATA0, SETUP_BUF, 8);
    const uint32_t data = count;
    if (length != 0) tds[count++] = queue_td(p, TD_DP_IN | TD_T_DATA1 | TD_ROUNDING, XFER_BUF, length);
    tds[count++] = queue_td(p, (length != 0 ? TD_DP_OUT : TD_DP_IN) | TD_T_DATA1, 0, 0);
    pipe_start(p);
    HC_COMMAND_STATUS = CMD_CLF;

    struct control_result r;
    r.cc = wait_transfer(tds, count, 20);
    r.actual = length != 0 ? td_info[tds[data]].moved : 0;
    if (r.cc != CC_NO_ERROR) pipe_flush(p);
    return r;
}

static uint32_t get_descriptor(uint32_t type, uint32_t index, uint32_t length) {
    const struct control_result r = control_transfer(&control_pipe, 0x80, 6, (type << 8) | index, 0, length);
    GUEST_CHECK(r.cc == CC_NO_ERROR, "GET_DESCRIPTOR failed");
    return r.actual;
}

static void control_no_data(uint32_t request_type, uint32_t request, uint32_t value, uint32_t index, const char *what) {
    const struct control_result r = control_transfer(&control_pipe, request_type, request, value, index, 0);
    check(r.cc == CC_NO_ERROR, what);
}

static const uint8_t kDeviceDescriptor[18] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0x00,
                                              0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
static const uint8_t kConfigurationDescriptor[32] = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04,
                                                     0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00, 0x07, 0x05, 0x81, 0x02,
                                                     0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00};

/* A string descriptor as text: the low byte of each UTF-16 unit. */
static int string_is(uint32_t index, const char *text) {
    const uint32_t got = get_descriptor(3, index, 255);
    volatile const uint8_t *d = bytes_at(XFER_BUF);
    guest_puts("string ");
    guest_put_dec(index);
    guest_puts(": ");
    for (uint32_t i = 2; i + 1 < got; i += 2) guest_putc((char)d[i]);
    guest_putc('\n');
    uint32_t n = 0;
    while (text[n] != '\0') ++n;
    if (got != 2 + 2 * n || d[0] != got || d[1] != 3) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (d[2 + 2 * i] != (uint8_t)text[i] || d[3 + 2 * i] != 0) return 0;
    }
    return 1;
}

static uint32_t bulk_in_endpoint, bulk_in_mps;
static uint32_t bulk_out_endpoint, bulk_out_mps;

static void enumerate(void) {
    /* The first eight bytes at address 0 with 8-byte packets tell the
     * control packet size. */
    check(get_descriptor(1, 0, 8) == 8 && same_bytes(bytes_at(XFER_BUF), kDeviceDescriptor, 8),
          "device descriptor head at address 0");
    const uint32_t mps0 = bytes_at(XFER_BUF)[7];

    control_no_data(0x00, 5, 5, 0, "SET_ADDRESS 5");
    pipe_set_address(&control_pipe, 5, mps0);

    /* A pipe still addressed to 0 goes unserved now. */
    struct pipe stale;
    pipe_open(&stale, 1, 0, 0, ED_DIR_TD, 8);
    control_pipe.ed->next = (uint32_t)(uintptr_t)stale.ed;
    write_setup(0x80, 6, 1u << 8, 0, 8);
    const uint32_t unserved = queue_td(&stale, TD_DP_SETUP | TD_T_DATA0, SETUP_BUF, 8);
    pipe_start(&stale);
    wait_frames(3);
    reap_done_queue();
    check(!td_info[unserved].retired && !pipe_idle(&stale), "address 0 no longer answers");
    pipe_flush(&stale);
    control_pipe.ed->next = 0;
    td_free(td_index(stale.tail));

    check(get_descriptor(1, 0, 18) == 18 && same_bytes(bytes_at(XFER_BUF), kDeviceDescriptor, 18),
          "device descriptor at address 5");
    check(get_descriptor(2, 0, 9) == 9 && get16le(bytes_at(XFER_BUF) + 2) == 32, "configuration total length 32");
    check(get_descriptor(2, 0, 32) == 32 && same_bytes(bytes_at(XFER_BUF), kConfigurationDescriptor, 32),
          "configuration descriptor");
    /* Find the bulk endpoints the way a class driver would. */
    for (uint32_t at = 0; at + 7 <= 32;) {
        volatile const uint8_t *d = bytes_at(XFER_BUF) + at;
        if (d[1] == 4) check(d[5] == 0x08 && d[6] == 0x06 && d[7] == 0x50, "mass storage, SCSI, bulk-only interface");
        if (d[1] == 5 && (d[3] & 3u) == 2) {
            if (d[2] & 0x80u) {
                bulk_in_endpoint = d[2] & 0xFu;
                bulk_in_mps = get16le(d + 4);
            } else {
                bulk_out_endpoint = d[2] & 0xFu;
                bulk_out_mps = get16le(d + 4);
            }
        }
        if (d[0] == 0) break;
        at += d[0];
    }
    guest_puts("bulk in ");
    guest_put_dec(bulk_in_endpoint);
    guest_puts(" out ");
    guest_put_dec(bulk_out_endpoint);
    guest_putc('\n');
    check(bulk_in_endpoint == 1 && bulk_out_endpoint == 2, "bulk endpoints 1 in and 2 out");

    check(get_descriptor(3, 0, 255) == 4 && get16le(bytes_at(XFER_BUF) + 2) == 0x0409, "language US English");
    check(string_is(1, "Zelmorvant"), "manufacturer string");
    check(string_is(2, "MP3 storage"), "product string");

    /* A full-speed-only device has no device qualifier: a stall, which
     * halts the pipe until the driver clears it. */
    struct control_result r = control_transfer(&control_pipe, 0x80, 6, 6u << 8, 0, 10);
    check(r.cc == CC_STALL, "device qualifier request stalls");
    check(pipe_idle(&control_pipe) && (control_pipe.ed->head & ED_HALTED) == 0, "control pipe recovered");

    control_no_data(0x00, 9, 1, 0, "SET_CONFIGURATION 1");
    r = control_transfer(&control_pipe, 0x80, 8, 0, 0, 1);
    check(r.cc == CC_NO_ERROR && r.actual == 1 && bytes_at(XFER_BUF)[0] == 1, "GET_CONFIGURATION is 1");
    r = control_transfer(&control_pipe, 0x80, 0, 0, 0, 2);
    check(r.cc == CC_NO_ERROR && r.actual == 2 && get16le(bytes_at(XFER_BUF)) == 0, "GET_STATUS");
    r = control_transfer(&control_pipe, 0xA1, 0xFE, 0, 0, 1);
    check(r.cc == CC_NO_ERROR && r.actual == 1 && bytes_at(XFER_BUF)[0] == 0, "Get Max LUN is 0");
}

/* ---- Bulk-only transport ---------------------------------------------------- */

struct scsi_result {
    uint32_t status;  /* CSW status */
    uint32_t residue; /* CSW data residue */
    uint32_t moved;   /* data-stage bytes */
    int csw_in_data;  /* the CSW arrived where the data stage was expected */
};

static void build_cbw(uint32_t signature, const uint8_t *cb, uint32_t cb_length, int in, uint32_t length) {
    volatile uint8_t *cbw = bytes_at(CBW_BUF);
    fill_bytes(cbw, 0, 31);
    put32le(cbw, signature);
    put32le(cbw + 4, ++cbw_tag);
    put32le(cbw + 8, length);
    cbw[12] = in ? 0x80 : 0x00;
    cbw[13] = 0; /* LUN */
    cbw[14] = (uint8_t)cb_length;
    for (uint32_t i = 0; i < cb_length; ++i) cbw[15 + i] = cb[i];
}

static int is_csw(volatile const uint8_t *p) { return get32le(p) == 0x53425355u && get32le(p + 4) == cbw_tag; }

/* One command: CBW out, the data stage in the CBW's direction, CSW in. The
 * out pipe comes first in the bulk list, so all three usually finish in one
 * frame. A device with no data for an IN stage sends its CSW there; the
 * data descriptor then ends short with 13 bytes and the queued CSW
 * descriptor is cancelled. The data stage uses the descriptor buffer
 * [cbp, be] as the controller reads it (at most two pages). */
static struct scsi_result scsi_buffer(const uint8_t *cb, uint32_t cb_length, int in, uint32_t length, uint32_t cbp,
                                      uint32_t be) {
    build_cbw(0x43425355u, cb, cb_length, in, length);
    fill_bytes(bytes_at(CSW_BUF), 0, 13);

    const uint32_t cbw_td = queue_td(&bulk_out, TD_DP_OUT | TD_T_CARRY, CBW_BUF, 31);
    uint32_t data_td = TD_COUNT;
    if (length != 0) {
        data_td = in ? queue_td_raw(&bulk_in, TD_DP_IN | TD_T_CARRY | TD_ROUNDING, cbp, be, length)
                     : queue_td_raw(&bulk_out, TD_DP_OUT | TD_T_CARRY, cbp, be, length);
    }
    const uint32_t csw_td = queue_td(&bulk_in, TD_DP_IN | TD_T_CARRY, CSW_BUF, 13);
    pipe_start(&bulk_out);
    pipe_start(&bulk_in);
    HC_COMMAND_STATUS = CMD_BLF;

    struct scsi_result r = {0, 0, 0, 0};
    const uint32_t start = frame_number();
    for (;;) {
        reap_done_queue();
        GUEST_CHECK(!td_info[cbw_td].retired || td_info[cbw_td].cc == CC_NO_ERROR, "CBW not accepted");
        if (data_td != TD_COUNT && td_info[data_td].retired) {
            GUEST_CHECK(td_info[data_td].cc == CC_NO_ERROR, "data stage failed");
            if (in && td_info[data_td].moved == 13 && length != 13 && is_csw(bytes_at(cbp))) {
                r.csw_in_data = 1;
                break;
            }
        }
        if (td_info[csw_td].retired) {
            GUEST_CHECK(td_info[csw_td].cc == CC_NO_ERROR, "status stage failed");
            break;
        }
        GUEST_CHECK(((frame_number() - start) & 0xFFFFu) <= 20u, "SCSI command timed out");
    }
    GUEST_CHECK(td_info[cbw_td].retired, "CSW before the CBW was retired");

    pipe_count_packets(&bulk_out, 31);
    if (data_td != TD_COUNT) {
        r.moved = td_info[data_td].moved;
        pipe_count_packets(in ? &bulk_in : &bulk_out, r.moved);
    }
    volatile const uint8_t *csw = bytes_at(CSW_BUF);
    if (r.csw_in_data) {
        pipe_flush(&bulk_in);
        csw = bytes_at(cbp);
        r.moved = 0;
    } else {
        pipe_count_packets(&bulk_in, 13);
        GUEST_CHECK(td_info[csw_td].moved == 13, "CSW is not 13 bytes");
        GUEST_CHECK(toggle_matches(&bulk_in), "bulk in toggle carry wrong");
    }
    GUEST_CHECK(toggle_matches(&bulk_out), "bulk out toggle carry wrong");
    GUEST_CHECK(is_csw(csw), "CSW signature or tag wrong");
    r.residue = get32le(csw + 8);
    r.status = csw[12];
    return r;
}

/* The same with the contiguous buffer XFER_BUF. */
static struct scsi_result scsi(const uint8_t *cb, uint32_t cb_length, int in, uint32_t length) {
    if (in) fill_bytes(bytes_at(XFER_BUF), 0xEE, length);
    return scsi_buffer(cb, cb_length, in, length, XFER_BUF, XFER_BUF + length - 1);
}

static void put_result(const char *what, const struct scsi_result *r) {
    guest_puts(what);
    guest_puts(": status ");
    guest_put_dec(r->status);
    guest_puts(" residue ");
    guest_put_dec(r->residue);
    guest_puts(" data ");
    guest_put_dec(r->moved);
    guest_putc('\n');
}

/* ---- SCSI commands ----------------------------------------------------------- */

static void test_unit_ready(const char *what) {
    static const uint8_t cb[6] = {0x00, 0, 0, 0, 0, 0};
    const struct scsi_result r = scsi(cb, 6, 0, 0);
    check(r.status == 0 && r.residue == 0, what);
}

static void inquiry(void) {
    static const uint8_t cb[6] = {0x12, 0, 0, 0, 36, 0};
    static const uint8_t head[8] = {0x00, 0x80, 0x02, 0x02, 31, 0, 0, 0};
    const struct scsi_result r = scsi(cb, 6, 1, 36);
    volatile const uint8_t *d = bytes_at(XFER_BUF);
    guest_puts("inquiry: ");
    put_chars(d + 8, 8);
    guest_putc('|');
    put_chars(d + 16, 16);
    guest_putc('|');
    put_chars(d + 32, 4);
    guest_putc('\n');
    check(r.status == 0 && r.moved == 36 && r.residue == 0 && same_bytes(d, head, 8) &&
              same_text(d + 8, "Zelmornt", 8) && same_text(d + 16, "MP3 storage     ", 16) &&
              same_text(d + 32, "0001", 4),
          "INQUIRY: removable direct-access device");
}

static uint32_t read_capacity(void) {
    static const uint8_t cb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct scsi_result r = scsi(cb, 10, 1, 8);
    const uint32_t last = get32be(bytes_at(XFER_BUF));
    const uint32_t block = get32be(bytes_at(XFER_BUF) + 4);
    guest_puts("capacity: last block ");
    guest_put_hex(last);
    guest_puts(" block length ");
    guest_put_dec(block);
    guest_putc('\n');
    check(r.status == 0 && r.moved == 8 && block == SECTOR && last >= 64, "READ CAPACITY");
    return last;
}

static void mode_sense6(void) {
    /* A host asks for more than the device has: 4 bytes come back and the
     * CSW reports the rest as residue. */
    static const uint8_t cb[6] = {0x1A, 0, 0x3F, 0, 192, 0};
    static const uint8_t expected[4] = {0x03, 0x00, 0x00, 0x00};
    const struct scsi_result r = scsi(cb, 6, 1, 192);
    put_result("mode sense", &r);
    check(r.status == 0 && r.moved == 4 && r.residue == 188 && same_bytes(bytes_at(XFER_BUF), expected, 4),
          "MODE SENSE(6) short data with residue");
}

static void request_sense(uint32_t *key, uint32_t *asc) {
    static const uint8_t cb[6] = {0x03, 0, 0, 0, 18, 0};
    const struct scsi_result r = scsi(cb, 6, 1, 18);
    volatile const uint8_t *d = bytes_at(XFER_BUF);
    GUEST_CHECK(r.status == 0 && r.moved == 18 && d[0] == 0x70 && d[7] == 10, "REQUEST SENSE data");
    *key = d[2] & 0xFu;
    *asc = d[12];
    guest_puts("sense: key ");
    guest_put_dec(*key);
    guest_puts(" asc ");
    put_byte(*asc);
    guest_putc('\n');
}

static void rw10_block(uint8_t *cb, uint8_t opcode, uint32_t lba, uint32_t count) {
    for (uint32_t i = 0; i < 10; ++i) cb[i] = 0;
    cb[0] = opcode;
    cb[2] = (uint8_t)(lba >> 24);
    cb[3] = (uint8_t)(lba >> 16);
    cb[4] = (uint8_t)(lba >> 8);
    cb[5] = (uint8_t)lba;
    cb[7] = (uint8_t)(count >> 8);
    cb[8] = (uint8_t)count;
}

/* READ(10) of `count` sectors into XFER_BUF. */
static struct scsi_result read10(uint32_t lba, uint32_t count) {
    uint8_t cb[10];
    rw10_block(cb, 0x28, lba, count);
    return scsi(cb, 10, 1, count * SECTOR);
}

/* WRITE(10) of `count` sectors from XFER_BUF. */
static struct scsi_result write10(uint32_t lba, uint32_t count) {
    uint8_t cb[10];
    rw10_block(cb, 0x2A, lba, count);
    return scsi(cb, 10, 0, count * SECTOR);
}

static void read_sectors(uint32_t lba, uint32_t count, const char *what) {
    const struct scsi_result r = read10(lba, count);
    check(r.status == 0 && r.moved == count * SECTOR && r.residue == 0, what);
}

static void synchronize_cache(void) {
    static const uint8_t cb[10] = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct scsi_result r = scsi(cb, 10, 0, 0);
    check(r.status == 0, "SYNCHRONIZE CACHE");
}

/* ---- The disk: partition table, FAT16 volume, the first MP3 file ------------- */

struct volume {
    uint32_t partition; /* first sector of the partition */
    uint32_t root;      /* first sector of the root directory */
    uint32_t root_sectors;
    uint32_t data;        /* first sector of cluster 2 */
    uint32_t per_cluster; /* sectors per cluster */
};

static struct volume read_volume(void) {
    struct volume v;
    read_sectors(0, 2, "READ(10) of two sectors");
    volatile const uint8_t *mbr = bytes_at(XFER_BUF);
    check(get16le(mbr + 510) == 0xAA55u, "partition table signature");
    v.partition = get32le(mbr + 454);
    put_line_hex("partition type ", mbr[450]);
    put_line_hex("partition start ", v.partition);
    check(v.partition != 0 && (mbr[450] == 0x06 || mbr[450] == 0x0E || mbr[450] == 0x04), "FAT16 partition");
    copy_bytes(bytes_at(SAVED_BUF), bytes_at(XFER_BUF + SECTOR), SECTOR);

    read_sectors(v.partition, 1, "READ(10) of one sector");
    volatile const uint8_t *boot = bytes_at(XFER_BUF);
    guest_puts("volume: ");
    put_chars(boot + 43, 11);
    guest_putc('|');
    put_chars(boot + 54, 8);
    guest_putc('\n');
    check(get16le(boot + 510) == 0xAA55u && same_text(boot + 54, "FAT16   ", 8) && get16le(boot + 11) == SECTOR,
          "FAT16 boot sector");
    if (v.partition == 1) {
        int same = 1;
        for (uint32_t i = 0; i < SECTOR; ++i) same &= bytes_at(SAVED_BUF)[i] == boot[i];
        check(same, "one-sector read matches the two-sector read");
    }
    const uint32_t reserved = get16le(boot + 14);
    const uint32_t fats = boot[16];
    const uint32_t root_entries = get16le(boot + 17);
    const uint32_t per_fat = get16le(boot + 22);
    v.per_cluster = boot[13];
    v.root = v.partition + reserved + fats * per_fat;
    v.root_sectors = (root_entries * 32u + SECTOR - 1) / SECTOR;
    v.data = v.root + v.root_sectors;
    put_line_hex("root ", v.root);
    put_line_hex("data ", v.data);
    return v;
}

struct file_entry {
    uint32_t cluster;
    uint32_t size;
};

/* The first live root entry with the extension MP3 (long-name slots, the
 * volume label and directories skipped). */
static struct file_entry find_first_mp3(const struct volume *v) {
    const uint32_t sectors = v->root_sectors < 4 ? v->root_sectors : 4;
    read_sectors(v->root, sectors, "READ(10) of the root directory");
    struct file_entry f = {0, 0};
    for (uint32_t i = 0; i < sectors * SECTOR / 32u; ++i) {
        volatile const uint8_t *e = bytes_at(XFER_BUF + i * 32u);
        if (e[0] == 0x00) break;
        if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x18u) != 0) continue;
        if (e[8] != 'M' || e[9] != 'P' || e[10] != '3') continue;
        f.cluster = get16le(e + 26);
        f.size = get32le(e + 28);
        guest_puts("file: ");
        put_chars(e, 11);
        guest_puts(" cluster ");
        guest_put_dec(f.cluster);
        guest_puts(" size ");
        guest_put_dec(f.size);
        guest_putc('\n');
        break;
    }
    check(f.cluster >= 2 && f.size >= 3 * SECTOR, "an MP3 file of at least three sectors");
    return f;
}

static uint8_t pattern_byte(uint32_t sector, uint32_t i) { return (uint8_t)(i * 7u + sector * 0x35u + 0x11u); }

static void fill_pattern(uint32_t first_sector, uint32_t count) {
    volatile uint8_t *d = bytes_at(XFER_BUF);
    for (uint32_t s = 0; s < count; ++s) {
        for (uint32_t i = 0; i < SECTOR; ++i) d[s * SECTOR + i] = pattern_byte(first_sector + s, i);
    }
}

static int pattern_in_buffer(uint32_t first_sector, uint32_t count) {
    volatile const uint8_t *d = bytes_at(XFER_BUF);
    for (uint32_t s = 0; s < count; ++s) {
        for (uint32_t i = 0; i < SECTOR; ++i) {
            if (d[s * SECTOR + i] != pattern_byte(first_sector + s, i)) return 0;
        }
    }
    return 1;
}

/* Overwrites the first three sectors of the file: one sector, then two. */
static void write_file(const struct volume *v, const struct file_entry *f) {
    const uint32_t lba = v->data + (f->cluster - 2u) * v->per_cluster;
    read_sectors(lba, 1, "READ(10) of the file's first sector");
    guest_puts("file starts ");
    for (uint32_t i = 0; i < 8; ++i) put_byte(bytes_at(XFER_BUF)[i]);
    guest_putc('\n');

    fill_pattern(0, 1);
    struct scsi_result r = write10(lba, 1);
    check(r.status == 0 && r.moved == SECTOR && r.residue == 0, "WRITE(10) of one sector");
    read_sectors(lba, 1, "READ(10) after the write");
    check(pattern_in_buffer(0, 1), "one-sector write reads back");

    fill_pattern(1, 2);
    r = write10(lba + 1, 2);
    check(r.status == 0 && r.moved == 2 * SECTOR && r.residue == 0, "WRITE(10) of two sectors");
    read_sectors(lba, 3, "READ(10) of three sectors across a page boundary");
    check(pattern_in_buffer(0, 3), "three sectors read back");
    synchronize_cache();
}

/* ---- Error paths -------------------------------------------------------------- */

/* Commands that fail with CHECK CONDITION, and the sense data that follows. */
static void failing_commands(uint32_t last_block) {
    static const struct {
        uint8_t opcode;
        uint32_t after_last; /* READ(10): first block, counted from the last one */
        uint32_t count;      /* READ(10): blocks */
        uint32_t asc;
        const char *what;
    } kCases[] = {
        {0x28, 1, 1, 0x21, "READ(10) one block past the end"},
        {0x28, 0, 2, 0x21, "READ(10) running over the end"},
        {0xC7, 0, 0, 0x20, "unknown opcode"},
    };
    for (uint32_t c = 0; c < sizeof kCases / sizeof kCases[0]; ++c) {
        struct scsi_result r;
        if (kCases[c].opcode == 0x28) {
            r = read10(last_block + kCases[c].after_last, kCases[c].count);
        } else {
            uint8_t cb[12] = {0};
            cb[0] = kCases[c].opcode;
            r = scsi(cb, 12, 0, 0);
        }
        put_result(kCases[c].what, &r);
        check(r.status == 1 && r.moved == 0, kCases[c].what);
        uint32_t key, asc;
        request_sense(&key, &asc);
        check(key == 5 && asc == kCases[c].asc, "illegal request sense data");
        request_sense(&key, &asc);
        check(key == 0 && asc == 0, "sense data cleared once read");
    }
}

/* A CBW the device must refuse: the out endpoint stalls; the driver then
 * runs the bulk-only reset recovery (class reset, clear both halts). */
static void bad_signature(void) {
    static const uint8_t cb[6] = {0x00, 0, 0, 0, 0, 0};
    build_cbw(0x43425354u, cb, 6, 0, 0);
    const uint32_t td = queue_td(&bulk_out, TD_DP_OUT | TD_T_CARRY, CBW_BUF, 31);
    pipe_start(&bulk_out);
    const uint32_t cc = wait_transfer(&td, 1, 20);
    put_line_hex("bad CBW completion ", cc);
    check(cc == CC_STALL && (bulk_out.ed->head & ED_HALTED) != 0, "bad CBW signature stalls the out endpoint");
    pipe_flush(&bulk_out);
    pipe_flush(&bulk_in);
    control_no_data(0x21, 0xFF, 0, 0, "bulk-only mass storage reset");
    control_no_data(0x02, 1, 0, 0x80u | bulk_in_endpoint, "CLEAR_FEATURE halt on bulk in");
    control_no_data(0x02, 1, 0, bulk_out_endpoint, "CLEAR_FEATURE halt on bulk out");
    test_unit_ready("commands work after reset recovery");
}

/* Waits up to `frames` frames for an unrecoverable error. */
static int unrecoverable_error_within(uint32_t frames) {
    const uint32_t start = frame_number();
    while (((frame_number() - start) & 0xFFFFu) <= frames) {
        if (HC_INT_STATUS & INT_UE) return 1;
    }
    return 0;
}

/* A buffer crosses at most one page boundary, and past the end of its
 * first page the controller continues at the start of the page BE names,
 * wherever that is: here 0x100 bytes end one page and the other 0x100 start
 * the page two pages further on, while the two pages between stay as they
 * were. */
static void buffer_continues_at_the_end_page(uint32_t lba) {
    const uint32_t region = 0x31010000u;
    const uint32_t first = 0x31010F00u;
    const uint32_t end_page = 0x31013000u;
    read_sectors(lba, 1, "READ(10) of the sector for the split buffer");
    copy_bytes(bytes_at(SAVED_BUF), bytes_at(XFER_BUF), SECTOR);
    fill_bytes(bytes_at(region), 0xA5, 0x4000);

    uint8_t cb[10];
    rw10_block(cb, 0x28, lba, 1);
    const struct scsi_result r = scsi_buffer(cb, 10, 1, SECTOR, first, end_page + 0xFFu);
    check(r.status == 0 && r.moved == SECTOR, "READ(10) into a buffer split across pages");
    int same = 1;
    for (uint32_t i = 0; i < 0x100u; ++i) {
        same &= bytes_at(first)[i] == bytes_at(SAVED_BUF)[i];
        same &= bytes_at(end_page)[i] == bytes_at(SAVED_BUF)[0x100u + i];
    }
    check(same, "first bytes end one page, the rest start BE's page");
    int untouched = bytes_at(end_page)[0x100] == 0xA5;
    for (uint32_t a = first - 0x100u; a < first; ++a) untouched &= bytes_at(a)[0] == 0xA5;
    for (uint32_t a = region + 0x1000u; a < end_page; ++a) untouched &= bytes_at(a)[0] == 0xA5;
    check(untouched, "the pages between are skipped");
}

/* Buffers the controller cannot address: an unrecoverable error, the
 * descriptor left in place unretired, the device never reached. */
static void bad_buffers(void) {
    static const struct {
        uint32_t cbp;
        uint32_t be;
        const char *what;
    } kCases[] = {
        {0x31013020u, 0x31013010u, "buffer end below its start in one page"},
        {0x31FFFF00u, 0x32000010u, "buffer continuing past the end of SDRAM"},
        {0x31FFFF00u, 0x00000040u, "buffer continuing in a page below SDRAM"},
    };
    for (uint32_t c = 0; c < sizeof kCases / sizeof kCases[0]; ++c) {
        HC_INT_STATUS = INT_UE;
        const uint32_t td = queue_td_raw(&bulk_out, TD_DP_OUT | TD_T_CARRY, kCases[c].cbp, kCases[c].be, 31);
        pipe_start(&bulk_out);
        check(unrecoverable_error_within(5), kCases[c].what);
        reap_done_queue();
        check(!td_info[td].retired && (td_at(td_address(td))->control >> 28) == 0xFu, "the descriptor stays unretired");
        pipe_flush(&bulk_out);
        HC_INT_STATUS = INT_UE;
        wait_frames(2);
        check((HC_INT_STATUS & INT_UE) == 0, "no error once the descriptor is gone");
    }
    test_unit_ready("device untouched by the bad buffers");
}

/* List links that lead out of SDRAM end the walk with an unrecoverable
 * error; the lists work again once repaired. */
static void bad_list_links(void) {
    static const struct {
        int via_head; /* 1: HcBulkHeadED itself, 0: the last ED's NextED */
        uint32_t address;
        const char *what;
    } kCases[] = {
        {1, 0x20000000u, "bulk list head outside SDRAM"},
        {0, 0x00000400u, "NextED below SDRAM"},
        {0, 0x40000000u, "NextED above SDRAM"},
    };
    for (uint32_t c = 0; c < sizeof kCases / sizeof kCases[0]; ++c) {
        HC_INT_STATUS = INT_UE;
        if (kCases[c].via_head) {
            HC_BULK_HEAD_ED = kCases[c].address;
        } else {
            bulk_in.ed->next = kCases[c].address;
        }
        check(unrecoverable_error_within(5), kCases[c].what);
        HC_BULK_HEAD_ED = (uint32_t)(uintptr_t)bulk_out.ed;
        bulk_in.ed->next = 0;
        HC_INT_STATUS = INT_UE;
        wait_frames(2);
        check((HC_INT_STATUS & INT_UE) == 0, "repaired list runs cleanly");
    }
    test_unit_ready("bulk list works after the bad links");
}

/* A control list that loops back on itself: the controller's descriptor
 * budget ends each frame's walk, the bulk list still runs after it, and the
 * control ED inside the loop is still served. */
static void looping_list(void) {
    volatile struct ohci_ed *loop = ed_at(4);
    loop->control = ED_SKIP | ED_FA(5);
    loop->tail = 0;
    loop->head = 0;
    loop->next = (uint32_t)(uintptr_t)control_pipe.ed;
    control_pipe.ed->next = (uint32_t)(uintptr_t)loop;
    const uint32_t before = frame_number();
    wait_frames(3);
    check(((frame_number() - before) & 0xFFFFu) >= 3u, "frames go on with a looping list");
    test_unit_ready("bulk list served behind a looping control list");
    const struct control_result r = control_transfer(&control_pipe, 0x80, 0, 0, 0, 2);
    check(r.cc == CC_NO_ERROR && r.actual == 2, "control ED inside the loop served");
    control_pipe.ed->next = 0;
    check((HC_INT_STATUS & INT_UE) == 0, "a loop is not an unrecoverable error");
}

int main(void) {
    guest_puts("usb host start\n");
    controller_reset();
    port_reset();
    controller_start();
    enumerate();

    pipe_open(&bulk_out, 2, 5, bulk_out_endpoint, ED_DIR_OUT, bulk_out_mps);
    pipe_open(&bulk_in, 3, 5, bulk_in_endpoint, ED_DIR_IN, bulk_in_mps);
    bulk_out.ed->next = (uint32_t)(uintptr_t)bulk_in.ed;
    HC_BULK_HEAD_ED = (uint32_t)(uintptr_t)bulk_out.ed;

    inquiry();
    test_unit_ready("TEST UNIT READY");
    const uint32_t last_block = read_capacity();
    mode_sense6();
    const struct volume volume = read_volume();
    const struct file_entry file = find_first_mp3(&volume);
    write_file(&volume, &file);

    failing_commands(last_block);
    bad_signature();
    buffer_continues_at_the_end_page(volume.partition);
    bad_buffers();
    bad_list_links();
    looping_list();
    guest_pass();
}
