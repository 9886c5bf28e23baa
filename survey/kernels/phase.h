// SPDX-License-Identifier: ISC
// A guest's phases as it goes through them: the survey's progress line
// names the one it is in, and its JSON the seconds spent in each.

#pragma once

#include <chrono>

#include "kernels.h"

namespace probe_lab {

using clock_type = std::chrono::steady_clock;

// Into the next phase: the time since since goes to the one it leaves.
void set_phase(guest &g, guest_phase next, clock_type::time_point &since);

}  // namespace probe_lab
