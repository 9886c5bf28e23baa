// SPDX-License-Identifier: ISC
// A guest's answer as the column that the survey shows, made by the
// guest's own process where its run ends.

#pragma once

#include <string>
#include <vector>

#include "kernels.h"
#include "results.h"

namespace probe_lab {

// Its own survey's findings, or why there are none; a guest that ended on
// the way keeps the rows it had answered. Where stopped_by names a signal,
// what it had not answered is not reached rather than failed.
kernel_column column_of(const guest &g, const std::vector<std::string> &names,
                        const std::string &stopped_by);

}  // namespace probe_lab
