// SPDX-License-Identifier: ISC
// A guest's virtiofs share: a virtiofsd of its own, and the device plugged
// in once the guest runs, as QEMU can neither save nor restore one.

#pragma once

#include <string>
#include <sys/types.h>

#include "system.h"

namespace probe_lab {

// Whether this machine can serve a guest's virtiofs share: as root, or
// from a user namespace of the survey's user.
bool can_serve_virtiofs();

// virtiofsd on dir, a fresh directory, once it waits on socket; it serves
// one QEMU and ends when that one goes. -1, with the reason, where it did
// not start.
pid_t start_virtiofsd(const std::string &socket, const std::string &dir, const std::string &log,
                      std::string &reason);

// Plugs the share at socket into the running guest of the QEMU at
// qmp_socket, and waits for the guest's driver to take it. Empty, or why not.
std::string plug_virtiofs(const std::string &qmp_socket, const std::string &socket,
                          milliseconds limit);

}  // namespace probe_lab
