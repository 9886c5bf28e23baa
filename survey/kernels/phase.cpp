// SPDX-License-Identifier: ISC
// A guest's phases: their names, and the time spent in each.
#include "kernels.h"

#include <utility>

namespace probe_lab {

namespace {

// Times a guest's run phase by phase: each change publishes the new phase to whoever shares it,
// then adds the seconds just spent to the phase being left, under its name from this table.
constexpr std::pair<guest_phase, const char *> phase_names[] = {
    {guest_phase::start, "start"},       {guest_phase::fetch, "fetch"},
    {guest_phase::unpack, "unpack"},     {guest_phase::initramfs, "initramfs"},
    {guest_phase::boot, "boot"},         {guest_phase::rows, "rows"},
    {guest_phase::poweroff, "poweroff"}, {guest_phase::done, "done"},
};

}  // namespace

const char *phase_name(guest_phase phase)
{
	for (const auto &[each, name] : phase_names)
		if (each == phase)
			return name;
	return "?";
}

void guest_run::set_phase(guest_phase next)
{
	const guest_phase was = g.live.now;
	g.live.now = next;
	const auto now = clock_type::now();
	// Stored before now, so a reader that loads now first does not pair the new phase with the old
	// start.
	if (g.live.shared != nullptr) {
		g.live.shared->since.store(now.time_since_epoch().count());
		g.live.shared->now.store(next);
	}
	// += sums the visits to a phase entered more than once.
	if (was != guest_phase::start)
		g.answer.seconds[phase_name(was)] +=
		    std::chrono::duration<double>(now - since).count();
	since = now;
}

}  // namespace probe_lab
