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

namespace probe_lab {

namespace {

constexpr const char *not_cached = "not cached: ";

// Once: the cache's reason is the same each time it is met.
void add_not_cached(std::string &note, const std::string &reason)
{
	if (note.find(not_cached) == std::string::npos)
		add_note(note, not_cached + reason);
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

// Each guest's own files, apart from the others'; none, with the reason
// in its answer, when there can be none.
void make_work_dir(guest_run &run)
{
	std::string work = run.plan.temp_dir + "/kernel.XXXXXX";
	if (mkdtemp(work.data()) != nullptr)
		run.work = work;
	else
		run.g.answer.fail(work + ": " + error_text(errno));
}

// A kernel named by series or package, from apt, kept beside the cache's
// entries so that the next survey finds it there, offline too; with no
// cache, or one that cannot take it, for this run alone.
fetched_kernel fetch_once(guest_run &run)
{
	const guest_plan &plan = run.plan;
	guest &g = run.g;
	fetched_kernel got;
	if (!plan.cache_dir.empty())
		got = fetch_kernel(g.to_run.source, plan.debs_dir(), plan.leftovers);
	if (plan.cache_dir.empty() || got.dir_at_fault) {
		if (got.dir_at_fault)
			add_not_cached(g.answer.note, got.reason);
		got = fetch_kernel(g.to_run.source, run.work, plan.leftovers);
	}
	g.to_run.file = got.deb;
	g.answer.reason = got.reason;
	g.answer.result = got.reason.empty() ? outcome::not_run : outcome::failed;
	return got;
}

// One that the cache kept, but that is no package now (other bytes of the
// same size, say), is fetched again, once.
void fetch(guest_run &run)
{
	guest &g = run.g;
	run.set_phase(guest_phase::fetch);
	if (!fetch_once(run).reason.empty() || identify_guest(g))
		return;
	const std::string &file = g.to_run.file;
	if (run.plan.cache_dir.empty() || file.rfind(run.plan.debs_dir() + "/", 0) != 0)
		return;
	add_note(g.answer.note,
	         file + " was damaged (" + g.answer.reason + "), so it was fetched again");
	unlink(file.c_str());
	if (fetch_once(run).reason.empty())
		identify_guest(g);
}

// A fresh entry, built in work and then put in the cache; empty when there
// is none, with the reason in the guest's answer.
entry_place build(guest_run &run)
{
	guest &g = run.g;
	const std::string built = run.work + "/entry";
	if (mkdir(built.c_str(), 0700) != 0) {
		g.answer.fail(built + ": " + error_text(errno));
		return {};
	}
	const bool made = build_entry(run, built);
	if (g.kernel.package)
		clean_up(g.kernel.root);
	if (!made)
		return {};
	if (run.plan.cache_dir.empty())
		return {built, false, ""};
	entry_place place =
	    keep_entry(built, run.plan.cache_dir, g.kernel.release, run.plan.leftovers);
	if (!place.reason.empty())
		add_not_cached(g.answer.note, place.reason);
	return place;
}

// The cached entry, or a fresh one, made again where the cached one is
// damaged.
entry_place entry_for(guest_run &run)
{
	const guest_plan &plan = run.plan;
	guest &g = run.g;
	const std::string cached =
	    plan.cache_dir.empty() ? "" : plan.cache_dir + "/" + g.kernel.release;
	const entry_check check = cached.empty()
	                              ? entry_check{}
	                              : check_entry(cached, g.kernel.identity, plan.module_names);
	g.answer.from_cache = check.usable;
	if (check.usable)
		return {cached, true, ""};
	if (!check.damage.empty())
		add_note(g.answer.note, "its cache entry was damaged (" + check.damage +
		                            "), so it was made again");
	return build(run);
}

}  // namespace

void add_note(std::string &note, const std::string &more)
{
	note += (note.empty() ? "" : "; ") + more;
}

void run_guest(guest &g, const guest_plan &plan, const volatile std::sig_atomic_t &stop)
{
	guest_run run{g, plan, stop};
	if (g.answer.going())
		g.answer.reason = missing_tool();
	if (g.answer.going())
		make_work_dir(run);
	if (!g.answer.going()) {
		run.set_phase(guest_phase::done);
		return;
	}
	if (g.to_run.file.empty())
		fetch(run);
	const entry_place entry = g.answer.going() ? entry_for(run) : entry_place{};
	if (!entry.dir.empty())
		start_guest(run, entry);
	if (!entry.dir.empty() && !entry.cached)
		clean_up(entry.dir);
	clean_up(run.work);
	run.set_phase(guest_phase::done);
}

}  // namespace probe_lab
