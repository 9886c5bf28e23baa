// SPDX-License-Identifier: ISC
// The survey under other kernels: each one booted in a virtual machine of
// Debian's QEMU, from an initramfs of its own modules, with this machine's
// root shared read-only over 9p, so that the same survey runs there and
// sends its JSON back.

#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "qemu.h"
#include "results.h"
#include "system.h"

namespace probe_lab {

// What a guest goes through, in order; the progress line names it. In
// start, before its first phase, its process checks its tools and its
// cached kernel.
enum class guest_phase { start, fetch, unpack, initramfs, boot, rows, poweroff, done };

const char *phase_name(guest_phase phase);

// What a guest's own process shows of its progress, for the survey to read
// as it changes: in memory that both share, so lock-free atomics alone.
struct guest_progress {
	std::atomic<guest_phase> now{guest_phase::start};
	// When it came to now, on the steady clock, which both processes read alike.
	std::atomic<std::chrono::steady_clock::rep> since{
	    std::chrono::steady_clock::now().time_since_epoch().count()};
	std::atomic<size_t> rows_answered{0};
};

// --accel: KVM where it can run a stock kernel, or as the user says.
enum class accel_request { automatic, kvm, tcg };

// A guest's memory unless told: room for the rows' images in its tmpfs,
// and for the kernel to spare. In 384 MiB its free memory fell to 4-25 MiB
// as every row ran, and kcompactd took 0.4-1.2 s of the processors.
constexpr int default_guest_mib = 512;

// What every guest is to run, and where their files go.
struct guest_plan {
	std::string survey;  // this program, which the guest runs from the host's root
	std::string probe;
	milliseconds probe_limit{30'000};       // each run of it
	bool step_seconds = false;              // as --step-seconds asks
	std::vector<std::string> names;         // the rows
	std::string init;                       // the guest's first process, linked statically
	std::string temp_dir;                   // the survey's own; emptied again
	std::string cache_dir;                  // kernels and initramfs images; empty: none
	std::vector<std::string> module_names;  // of the rows' kernel file systems
	milliseconds limit{600'000};            // from boot to power-off
	milliseconds stall_limit{60'000};       // with no sign of work
	int memory_mib = default_guest_mib;     // room for the rows' images, and no more
	unsigned jobs_asked = 0;                // the most rows at once, as --jobs said; 0: unsaid
	accel_request accel = accel_request::automatic;
	std::string why_not_kvm;             // this host's, asked once; empty: KVM can
	const sweeper *leftovers = nullptr;  // what a killed survey must not leave

	// Where the packages that apt fetched are kept, beside the entries.
	std::string debs_dir() const { return cache_dir + "/debs"; }
};

// The kernel that a guest boots, as named.
struct guest_source {
	std::string source;  // as --kernel named it
	std::string file;    // the package or image it names; empty until apt has fetched it
};

// What identify_guest found of the kernel: where it lies, and what its
// cache entry and a saved guest must have been made from.
struct guest_kernel {
	std::string release;   // once it is known
	std::string root;      // where lib/modules/<release> lies: "/" or the unpacked package
	std::string vmlinuz;   // the compressed image, as a boot loader takes it
	std::string identity;  // what a cache entry is made from
	bool package = false;
};

// Where the guest is now, and where its process shows that to the survey.
struct guest_live {
	guest_phase now = guest_phase::start;
	guest_progress *shared = nullptr;  // none once its process has ended
};

// What came of the guest.
struct guest_answer {
	// Not run with no reason yet: on its way. Else reason says why it was
	// not run, or what broke.
	outcome result = outcome::not_run;
	std::string reason;
	std::string json;                       // what the guest's survey printed
	std::vector<std::string> row_lines;     // each row it sent as soon as it had it
	std::string oops;                       // the first lines of its kernel's first oops
	std::map<std::string, double> seconds;  // by phase
	bool from_cache = false;
	bool from_snapshot = false;  // started as saved waiting for its plan, not booted
	std::string accel;           // what the guest ran under: "kvm" or "tcg"
	std::string accel_reason;    // why not KVM, when it could have been
	// Why the guest ran uncached, where the cache could not take its kernel
	// or its entry: "not cached: <where>: <why>"; empty otherwise.
	std::string note;

	// Nothing has kept it from running so far.
	bool going() const { return reason.empty(); }
	void fail(const std::string &why)
	{
		result = outcome::failed;
		reason = why;
	}
	// By a stop of the survey's, which its column names.
	void stopped() { fail("stopped"); }
};

struct guest {
	guest_source to_run;
	guest_kernel kernel;
	guest_live live;
	guest_answer answer;
};

// One guest's run, from its start to its end: the plan it follows, its own
// files, its clock, and the stop that ends it early.
struct guest_run {
	guest_run(guest &g, const guest_plan &plan, const volatile std::sig_atomic_t &stop)
	    : g(g), plan(plan), stop(stop)
	{
	}

	guest &g;
	const guest_plan &plan;
	const volatile std::sig_atomic_t &stop;
	std::string work;                                  // its own files, apart from the others'
	clock_type::time_point since = clock_type::now();  // when it came to its phase

	// Into the next phase: the time since since goes to the one it leaves.
	void set_phase(guest_phase next);
};

// Adds to a note, a guest's or its column's, after what it says already.
void add_note(std::string &note, const std::string &more);

// What the guest's file is: a package, or /boot/vmlinuz-<release>. Quick;
// false, with the reason, when it is neither.
bool identify_guest(guest &g);

// Why the file at path can be no guest's kernel, from its first bytes and its package's
// name alone: empty where it is a Debian package of a linux-image, or, named
// vmlinuz-<release>, an x86 boot image.
std::string why_not_a_kernel(const std::string &path);

// Once identified: unpacks and prepares the kernel, boots it and reads back what the survey
// said there; stops early once stop is set. Safe to run side by side.
void run_guest(guest &g, const guest_plan &plan, const volatile std::sig_atomic_t &stop);

// $XDG_CACHE_HOME/link_dir_probe_survey/kernels, or under ~/.cache; empty
// when neither is set.
std::string kernel_cache_dir();

struct cached_kernel {
	std::string release;
	std::string source;  // the package and version, or the installed kernel's path
};

std::vector<cached_kernel> cached_kernels(const std::string &cache_dir);

}  // namespace probe_lab
