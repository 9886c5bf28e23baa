// SPDX-License-Identifier: ISC
// A probe run's box: the row's own mount namespace, copied, where nothing
// of the survey's directory but the row's stands; a PID namespace of its
// own with a /proc that shows it alone, emptied as the run ends.

#pragma once

#include <string>

#include <sys/types.h>

namespace probe_lab {

struct box_place {
	pid_t holder = -1;    // whose mount namespace the run sees; -1: no box
	std::string covered;  // a directory hidden in the box, such as the survey's
	std::string kept;     // the one directory below covered that stays
	uid_t user = 0;       // who the probe runs as, where the holder's
	gid_t group = 0;      // namespace is a user namespace of its own
};

// In a run's forked child, single-threaded: moves into a copy of the
// holder's namespaces and makes the box's first process, which reaps and
// waits to be killed. The children born after are born in the box. Its
// pid, as we see it; on failure it reports through child_failed.
pid_t enter_box(const box_place &place);

// In the box's probe, after fork: where the holder's namespace belongs to
// a user of its own, the probe gives up its root there and is place.user.
void become_user(const box_place &place);

}  // namespace probe_lab
