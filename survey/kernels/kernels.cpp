// SPDX-License-Identifier: ISC
// A guest's run from start to end: its kernel fetched where apt is to fetch
// it, its cache entry found or built, the guest booted, and its phases
// timed; a cache that cannot take the entry leaves the run uncached, with a
// note, rather than failed.
#include "kernels.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

#include "boot.h"
#include "cache.h"
#include "entry.h"
#include "kernel_fetch.h"
#include "phase.h"

namespace probe_lab {

namespace {

constexpr const char *not_cached = "not cached: ";

// Once: the cache's trouble is the same each time it is met.
void add_not_cached(guest &g, const std::string &trouble)
{
	if (g.note.find(not_cached) == std::string::npos)
		add_note(g, not_cached + trouble);
}

// Why this machine cannot boot a guest at all, or empty.
std::string missing_tool()
{
	if (qemu_program().empty())
		return "qemu-system-x86 is not installed";
	for (const char *program : {"depmod", "modprobe"})
		if (find_program(program).empty())
			return std::string("needs ") + program + " (kmod)";
	return {};
}

// Each guest's own files, apart from the others'; empty, with the reason
// in g, when there can be none.
std::string make_work_dir(guest &g, const guest_plan &plan)
{
	std::string work = plan.temp_dir + "/kernel.XXXXXX";
	if (mkdtemp(work.data()) != nullptr)
		return work;
	g.failed = true;
	g.reason = work + ": " + error_text(errno);
	return {};
}

// A kernel named by series or package, from apt, kept beside the cache's
// entries so that the next survey finds it there, offline too; with no
// cache, or one that cannot take it, for this run alone.
fetched_kernel fetch_once(guest &g, const guest_plan &plan, const std::string &work)
{
	fetched_kernel got;
	if (!plan.cache_dir.empty())
		got = fetch_kernel(g.source, plan.debs_dir(), plan.leftovers);
	if (plan.cache_dir.empty() || got.dir_trouble) {
		if (got.dir_trouble)
			add_not_cached(g, got.reason);
		got = fetch_kernel(g.source, work, plan.leftovers);
	}
	g.file = got.deb;
	g.reason = got.reason;
	g.failed = !got.reason.empty();
	return got;
}

// One that the cache kept, but that is no package now (other bytes of the
// same size, say), is fetched again, once.
void fetch(guest &g, const guest_plan &plan, const std::string &work, clock_type::time_point &since)
{
	set_phase(g, guest_phase::fetch, since);
	if (!fetch_once(g, plan, work).reason.empty() || identify_guest(g))
		return;
	if (plan.cache_dir.empty() || g.file.rfind(plan.debs_dir() + "/", 0) != 0)
		return;
	add_note(g, g.file + " was damaged (" + g.reason + "), so it was fetched again");
	unlink(g.file.c_str());
	if (fetch_once(g, plan, work).reason.empty())
		identify_guest(g);
}

// A fresh entry, built in work and then put in the cache; empty when there
// is none, with the reason in g.
entry_place build(guest &g, const guest_plan &plan, const std::string &work,
                  const volatile std::sig_atomic_t &stop, clock_type::time_point &since)
{
	const std::string built = work + "/entry";
	if (mkdir(built.c_str(), 0700) != 0) {
		g.failed = true;
		g.reason = built + ": " + error_text(errno);
		return {};
	}
	const std::string failure = build_entry(g, plan, work, built, stop, since);
	if (g.package)
		clean_up(g.root);
	if (!failure.empty()) {
		g.failed = failure != cannot_run;
		if (g.failed)
			g.reason = failure;
		return {};
	}
	if (plan.cache_dir.empty())
		return {built, false, ""};
	entry_place place = keep_entry(built, plan.cache_dir, g.release, plan.leftovers);
	if (!place.reason.empty())
		add_not_cached(g, place.reason);
	return place;
}

// The cached entry, or a fresh one, made again where the cached one is
// damaged.
entry_place entry_for(guest &g, const guest_plan &plan, const std::string &work,
                      const volatile std::sig_atomic_t &stop, clock_type::time_point &since)
{
	const std::string cached = plan.cache_dir.empty() ? "" : plan.cache_dir + "/" + g.release;
	const entry_check check =
	    cached.empty() ? entry_check{} : check_entry(cached, g.identity, plan.module_names);
	g.from_cache = check.usable;
	if (g.from_cache)
		return {cached, true, ""};
	if (!check.damage.empty())
		add_note(g, "its cache entry was damaged (" + check.damage +
		                "), so it was made again");
	return build(g, plan, work, stop, since);
}

}  // namespace

void add_note(guest &g, const std::string &note)
{
	g.note += (g.note.empty() ? "" : "; ") + note;
}

void run_guest(guest &g, const guest_plan &plan, const volatile std::sig_atomic_t &stop)
{
	auto since = clock_type::now();
	if (g.reason.empty())
		g.reason = missing_tool();
	const std::string work = g.reason.empty() ? make_work_dir(g, plan) : "";
	if (!g.reason.empty()) {
		set_phase(g, guest_phase::done, since);
		return;
	}
	if (g.file.empty())
		fetch(g, plan, work, since);
	const entry_place entry =
	    g.reason.empty() ? entry_for(g, plan, work, stop, since) : entry_place{};
	if (!entry.dir.empty())
		start_guest(g, plan, entry.dir, entry.cached, work, stop, since);
	if (!entry.dir.empty() && !entry.cached)
		clean_up(entry.dir);
	clean_up(work);
	set_phase(g, guest_phase::done, since);
}

}  // namespace probe_lab
