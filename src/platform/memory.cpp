#include "platform/memory.h"

#include <malloc.h>

namespace quorvel::platform {

void releaseFreeMemory() { malloc_trim(0); }

}  // namespace quorvel::platform
