// SPDX-License-Identifier: ISC
// A kernel's cache entry built from its package or installed image: the
// kernel unpacked, the initramfs of its modules, its bootable image, and
// what it was made from.

#pragma once

#include <string>

#include "kernels.h"

namespace probe_lab {

// The entry, built into dir (made already), its files as a cache entry
// holds them. False where it is not, with why in the guest's answer: what
// broke, or why this kernel cannot be run.
bool build_entry(guest_run &run, const std::string &dir);

}  // namespace probe_lab
