// SPDX-License-Identifier: ISC
// A guest's phases: their names, and the time spent in each.
#include "phase.h"

#include <utility>

namespace probe_lab {

namespace {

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

void set_phase(guest &g, guest_phase next, clock_type::time_point &since)
{
	const guest_phase was = g.now;
	g.now = next;
	const auto now = clock_type::now();
	if (g.shared != nullptr) {
		g.shared->since.store(now.time_since_epoch().count());
		g.shared->now.store(next);
	}
	if (was != guest_phase::start)
		g.seconds[phase_name(was)] += std::chrono::duration<double>(now - since).count();
	since = now;
}

}  // namespace probe_lab
