/* The demo cartridge: greets over the serial console and idles. */
#include "runtime.h"

int main(void) {
    guest_puts("Hello from the digiBLAST! This demo cartridge runs on Zelmorvant.\n");
    guest_puts("Nothing more to see yet; the handheld is now idling.\n");
    return 0;
}
