// Elsewhere there is no confined open to lean on: the walk answers every
// path.
#include <fcntl.h>

#include "sandbox/beneath.h"

namespace sandbox::beneath {

std::optional<outcome> fastOpen(int, const std::string&, int) { return std::nullopt; }

}  // namespace sandbox::beneath
