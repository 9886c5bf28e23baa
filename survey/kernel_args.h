// SPDX-License-Identifier: ISC
// The --kernel words, checked once every option has been read.

#pragma once

#include "cli.h"

namespace probe_lab {

// Each word names a kernel file, or a series or package name that apt offers or whose
// package the kernel cache keeps from before, or it is bad usage; apt is asked once, and
// only where a word needs it. Two words for one kernel are run once, with a note.
void settle_kernels(options &chosen);

}  // namespace probe_lab
