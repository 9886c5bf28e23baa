// SPDX-License-Identifier: ISC
// A guest's virtiofs share: a virtiofsd of its own, and the device plugged
// in once the guest runs, as QEMU can neither save nor restore one.

#pragma once

#include <string>
#include <sys/types.h>

#include "qmp.h"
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

// The share plugged into the running guest of the QEMU at qmp_socket: the
// device first, then, while the guest goes on, its driver's taking it,
// each within the limit of the whole.
class virtiofs_plug {
public:
	virtiofs_plug(const std::string &qmp_socket, milliseconds limit);

	// The device of the share at socket, once the guest runs. Empty, or why not.
	std::string add(const std::string &socket);
	// Once the guest's driver has taken it. Empty, or why not.
	std::string taken();

private:
	milliseconds limit_;
	clock_type::time_point deadline_;
	qmp_client qmp_;
};

}  // namespace probe_lab
