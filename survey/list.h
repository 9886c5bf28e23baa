// SPDX-License-Identifier: ISC
// --list: each file system, what it needs and whether it can run here, and
// the kernels in the cache.

#pragma once

#include <vector>

#include "file_systems.h"

namespace probe_lab {

void print_list(const std::vector<const file_system *> &chosen);

}  // namespace probe_lab
