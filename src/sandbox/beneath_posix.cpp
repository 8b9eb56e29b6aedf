// Elsewhere there is no confined open to lean on: the walk answers every
// path.
#include <fcntl.h>

#include "sandbox/beneath.h"

namespace sandbox::beneath {

#ifdef O_SEARCH
const int searchFlags = O_SEARCH;
#else
const int searchFlags = O_RDONLY;
#endif

std::optional<outcome> fastOpen(int, const std::string&, int) { return std::nullopt; }

}  // namespace sandbox::beneath
