// SPDX-License-Identifier: ISC
// A guest saved as it waits for its plan, booted and with its modules in,
// so that the next survey under the same kernel starts there, not at boot.

#pragma once

#include <string>

#include "qemu.h"
#include "system.h"

namespace probe_lab {

// What a saved guest is good for: the same QEMU, the same first process and
// the same settings; a saved guest of any other identity is made again.
std::string snapshot_identity(const qemu_plan &plan, const std::string &qemu_version,
                              const std::string &init);

// Saves the guest that the QEMU at qmp_socket runs into part, then puts it
// at path, whole or not at all, and lets the guest go on. Empty, or why not.
std::string save_guest(const std::string &qmp_socket, const std::string &part,
                       const std::string &path, milliseconds limit);

}  // namespace probe_lab
