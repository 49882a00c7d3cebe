/* CPU-bound guest workload of the kind games and codecs run: checksums,
 * sorting, small fixed-point matrix arithmetic, calls and a branchy bytecode
 * dispatch loop. Built twice from this one source: as a cartridge for our
 * emulator and as a bare-metal image for QEMU's Versatile board; only the
 * serial port and the way the run ends differ.
 *
 * BENCH_ROUNDS rounds are run (0: run forever), then a result line and
 * "DONE" are printed. */
#include "runtime.h"

#ifndef BENCH_ROUNDS
#define BENCH_ROUNDS 0
#endif

#define N_SORT 256
#define N_BUF 1024
#define MAT 8

static uint32_t rng_state = 0x2545F491u;

static uint32_t next_random(void) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

static uint8_t buffer[N_BUF];
static int32_t sort_data[N_SORT];
static int32_t mat_a[MAT][MAT], mat_b[MAT][MAT], mat_c[MAT][MAT];

static uint32_t adler32(const uint8_t *p, uint32_t n) {
    uint32_t a = 1, b = 0;
    for (uint32_t i = 0; i < n; ++i) {
        a += p[i];
        if (a >= 65521u) a -= 65521u;
        b += a;
        if (b >= 65521u) b -= 65521u;
    }
    return (b << 16) | a;
}

static uint32_t crc32_bytes(const uint8_t *p, uint32_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

static void quicksort(int32_t *a, int lo, int hi) {
    while (lo < hi) {
        if (hi - lo < 12) {
            for (int i = lo + 1; i <= hi; ++i) {
                int32_t v = a[i];
                int j = i - 1;
                while (j >= lo && a[j] > v) {
                    a[j + 1] = a[j];
                    --j;
                }
                a[j + 1] = v;
            }
            return;
        }
        int32_t pivot = a[(lo + hi) >> 1];
        int i = lo, j = hi;
        while (i <= j) {
            while (a[i] < pivot) ++i;
            while (a[j] > pivot) --j;
            if (i <= j) {
                int32_t t = a[i];
                a[i] = a[j];
                a[j] = t;
                ++i;
                --j;
            }
        }
        if (j - lo < hi - i) {
            quicksort(a, lo, j);
            lo = i;
        } else {
            quicksort(a, i, hi);
            hi = j;
        }
    }
}

static uint32_t matrix_round(void) {
    /* Q8.8 fixed-point product, then a transposed accumulate. */
    for (int i = 0; i < MAT; ++i) {
        for (int j = 0; j < MAT; ++j) {
            int32_t sum = 0;
            for (int k = 0; k < MAT; ++k) sum += mat_a[i][k] * mat_b[k][j];
            mat_c[i][j] = sum >> 8;
        }
    }
    uint32_t h = 0;
    for (int i = 0; i < MAT; ++i) {
        for (int j = 0; j < MAT; ++j) {
            mat_a[i][j] = (mat_c[j][i] & 0x3FF) - 0x200;
            h = h * 31u + (uint32_t)mat_c[i][j];
        }
    }
    return h;
}

static uint32_t __attribute__((noinline)) fib(uint32_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

/* A tiny stack machine; its switch compiles to a jump table and its
 * conditional jumps make the host's branch prediction work. */
enum { OP_PUSH, OP_ADD, OP_SUB, OP_MUL, OP_DUP, OP_SWAP, OP_JNZ, OP_DEC, OP_XOR, OP_SHL, OP_DROP, OP_HALT };

static const uint8_t program[] = {
    OP_PUSH,
    1, /* acc */
    OP_PUSH,
    200, /* counter */
    /* loop at 4: */
    OP_SWAP, /* counter acc */
    OP_DUP,
    OP_PUSH,
    3,
    OP_MUL,
    OP_PUSH,
    7,
    OP_ADD,
    OP_XOR,
    OP_DUP,
    OP_PUSH,
    1,
    OP_SHL,
    OP_SUB,  /* acc' */
    OP_SWAP, /* acc' counter */
    OP_DEC,
    OP_DUP,
    OP_JNZ,
    4,
    OP_DROP,
    OP_HALT,
};

static uint32_t run_bytecode(void) {
    uint32_t stack[16];
    int sp = 0;
    uint32_t pc = 0;
    for (;;) {
        uint8_t op = program[pc++];
        switch (op) {
            case OP_PUSH: stack[sp++] = program[pc++]; break;
            case OP_ADD:
                --sp;
                stack[sp - 1] += stack[sp];
                break;
            case OP_SUB:
                --sp;
                stack[sp - 1] -= stack[sp];
                break;
            case OP_MUL:
                --sp;
                stack[sp - 1] *= stack[sp];
                break;
            case OP_DUP:
                stack[sp] = stack[sp - 1];
                ++sp;
                break;
            case OP_SWAP: {
                uint32_t t = stack[sp - 1];
                stack[sp - 1] = stack[sp - 2];
                stack[sp - 2] = t;
                break;
            }
            case OP_JNZ: {
                uint8_t target = program[pc++];
                if (stack[--sp] != 0) pc = target;
                break;
            }
            case OP_DEC: stack[sp - 1] -= 1; break;
            case OP_XOR:
                --sp;
                stack[sp - 1] ^= stack[sp];
                break;
            case OP_SHL:
                --sp;
                stack[sp - 1] <<= stack[sp];
                break;
            case OP_DROP: --sp; break;
            case OP_HALT: return stack[sp - 1];
            default: return 0xDEADu;
        }
    }
}

static uint32_t one_round(void) {
    for (int i = 0; i < N_BUF; ++i) buffer[i] = (uint8_t)next_random();
    uint32_t h = adler32(buffer, N_BUF);
    h ^= crc32_bytes(buffer, N_BUF / 4);
    for (int i = 0; i < N_SORT; ++i) sort_data[i] = (int32_t)(next_random() >> 8) - 0x400000;
    quicksort(sort_data, 0, N_SORT - 1);
    for (int i = 1; i < N_SORT; ++i) {
        if (sort_data[i - 1] > sort_data[i]) guest_fail("sort");
    }
    h += (uint32_t)sort_data[N_SORT / 2];
    h ^= matrix_round();
    h += fib(14);
    h ^= run_bytecode();
    return h;
}

int main(void) {
    for (int i = 0; i < MAT; ++i) {
        for (int j = 0; j < MAT; ++j) {
            mat_a[i][j] = (int32_t)(next_random() & 0x1FF) - 0x100;
            mat_b[i][j] = (int32_t)(next_random() & 0x1FF) - 0x100;
        }
    }
    guest_puts("bench: start\n");
    uint32_t checksum = 0;
    uint32_t rounds = 0;
    do {
        checksum = (checksum << 1 | checksum >> 31) ^ one_round();
        ++rounds;
#if BENCH_ROUNDS == 0
    } while (1);
#else
    } while (rounds < BENCH_ROUNDS);
#endif
    guest_puts("bench: rounds ");
    guest_put_dec(rounds);
    guest_puts(" checksum ");
    guest_put_hex(checksum);
    guest_puts("\nDONE\n");
    return 0;
}
