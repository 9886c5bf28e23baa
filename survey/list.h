// SPDX-License-Identifier: ISC
// --list: each file system, what it needs and whether it can run here, and
// the kernels in the cache.

#pragma once

#include <cstddef>
#include <vector>

#include "file_systems.h"

namespace probe_lab {

// As text within width columns, or as JSON.
void print_list(const std::vector<const file_system *> &chosen, bool json, size_t width);

}  // namespace probe_lab
