// Units not built yet: the title blit. Each definition here goes away when its
// unit lands.
#include "cpu/arm920t.h"

namespace zelmorvant {

bool ARM920T::accelerateTitleBlit(u64) { return false; }

}  // namespace zelmorvant
