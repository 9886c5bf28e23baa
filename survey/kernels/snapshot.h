// SPDX-License-Identifier: ISC
// A guest saved as it waits for its plan, booted and with its modules in,
// so that the next survey under the same kernel starts there, not at boot.

#pragma once

#include <string>

#include "qemu.h"
#include "system.h"

namespace probe_lab {

// A kernel's saved guests, in its cache entry, each with a .id beside it:
// one of private memory, and one of memory shared with virtiofsd, as QEMU
// restores a guest into memory of the kind it was saved from.
inline constexpr const char *saved_guest_names[] = {"snapshot", "snapshot.shared"};

// What a saved guest is good for: the same QEMU, the same first process and
// the same settings; a saved guest of any other identity is made again.
std::string snapshot_identity(const qemu_plan &plan, const std::string &qemu_version,
                              const std::string &init);

// The saved guest at path sealed, in path.id, with its identity and the
// digest of its bytes; false, with errno, where it could not be.
bool seal_saved_guest(const std::string &path, const std::string &identity,
                      const sweeper *leftovers);

// Whether the saved guest at path will do for a guest of this identity.
struct saved_guest_check {
	bool usable = false;
	// Why one saved with this identity will not: cut short or changed
	// ("snapshot: 12 bytes, not 168000000"). Empty where it will, or where
	// it was saved for another.
	std::string damage;
};
saved_guest_check check_saved_guest(const std::string &path, const std::string &identity);

// Whatever it was saved for, how the saved guest at path differs from what
// sealed it; empty where it is whole.
std::string saved_guest_damage(const std::string &path);

// Saves the guest that the QEMU at qmp_socket runs into part, then puts it
// at path, whole or not at all, and lets the guest go on. Empty, or why not.
std::string save_guest(const std::string &qmp_socket, const std::string &part,
                       const std::string &path, milliseconds limit);

}  // namespace probe_lab
