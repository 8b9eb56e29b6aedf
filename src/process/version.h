// The sidecar's version: the project version, then "+" and the commit the
// binary was built from (with ".dirty" when the tree had changes), for
// example 0.1.0+1a2b3c4d5e6f. A build outside a git checkout has the
// project version alone.
//
// Thread safety: a constant.
#pragma once

#include <string_view>

namespace process {

std::string_view version();

}  // namespace process
