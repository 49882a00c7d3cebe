/*
 * Returns the version text fixed at build time by the ZELMORVANT_VERSION macro.
 */
#include "session/version.h"

namespace zelmorvant {

const char* versionString() { return ZELMORVANT_VERSION; }

}  // namespace zelmorvant
