// SPDX-License-Identifier: ISC
// A guest booted from its cache entry and followed to its end, its answer
// or why there is none in the guest.

#pragma once

#include <csignal>
#include <string>

#include "kernels.h"
#include "phase.h"

namespace probe_lab {

// The QEMU that boots guests, as PATH finds it; empty where there is none.
std::string qemu_program();

// The entry's initramfs with the first process after it, then the guest;
// cached says the entry is the cache's, where a saved guest may be kept.
void start_guest(guest &g, const guest_plan &plan, const std::string &entry, bool cached,
                 const std::string &work, const volatile std::sig_atomic_t &stop,
                 clock_type::time_point &since);

}  // namespace probe_lab
