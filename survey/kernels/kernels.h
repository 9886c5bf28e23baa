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

// A guest's memory unless told: room for the rows' images in its tmpfs.
constexpr int default_guest_mib = 384;

// What the guest is to run, and where its files go.
struct guest_plan {
	std::string survey;  // this program, which the guest runs from the host's root
	std::string probe;
	milliseconds probe_limit{30'000};       // each run of it
	std::vector<std::string> names;         // the rows
	std::string init;                       // the guest's first process, linked statically
	std::string temp_dir;                   // the survey's own; emptied again
	std::string cache_dir;                  // kernels and initramfs images; empty: none
	std::vector<std::string> module_names;  // of the rows' kernel file systems
	milliseconds limit{600'000};            // from boot to power-off
	milliseconds stall_limit{60'000};       // with no sign of work
	int memory_mib = default_guest_mib;     // room for the rows' images, and no more
	accel_request accel = accel_request::automatic;
	std::string why_not_kvm;             // this host's, asked once; empty: KVM can
	const sweeper *leftovers = nullptr;  // what a killed survey must not leave

	// Where the packages that apt fetched are kept, beside the entries.
	std::string debs_dir() const { return cache_dir + "/debs"; }
};

struct guest {
	std::string source;   // as --kernel named it
	std::string file;     // the package or image it names; empty until apt has fetched it
	std::string release;  // once it is known
	guest_phase now = guest_phase::start;
	guest_progress *shared = nullptr;  // none once its process has ended
	bool ran = false;                  // else reason says why it was not run, or what broke
	bool failed = false;               // broke, rather than could not be run here
	std::string reason;
	std::string json;                       // what the guest's survey printed
	std::vector<std::string> row_lines;     // each row it sent as soon as it had it
	std::string oops;                       // the first lines of its kernel's first oops
	std::map<std::string, double> seconds;  // by phase
	bool from_cache = false;
	bool from_snapshot = false;  // started as saved waiting for its plan, not booted
	std::string accel;           // what the guest ran under: "kvm" or "tcg"
	std::string accel_why;       // why not KVM, when it could have been
	// Why the guest ran uncached, where the cache could not take its kernel
	// or its entry: "not cached: <where>: <why>"; empty otherwise.
	std::string note;
	// What identify_guest found.
	std::string root;      // where lib/modules/<release> lies: "/" or the unpacked package
	std::string vmlinuz;   // the compressed image, as a boot loader takes it
	std::string identity;  // what a cache entry is made from
	bool package = false;
};

// Adds to the guest's note, after what it says already.
void add_note(guest &g, const std::string &note);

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
