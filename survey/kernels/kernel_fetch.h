// SPDX-License-Identifier: ISC
// Kernels named by series or by package, fetched with apt-get download into a cache, so that
// --kernel 6.12 goes on naming the newest 6.12 as Debian updates it.

#pragma once

#include <functional>
#include <string>
#include <vector>

#include "system.h"

namespace probe_lab {

// What a --kernel word names: "6.12" or "6.1" a series, "linux-image-..." a package, and
// anything else a file; "./6.12" and every .deb among them.
enum class kernel_name_kind { file, series, package };
kernel_name_kind kind_of_kernel_name(const std::string &word);

// The package that apt-get download would fetch.
struct kernel_package {
	std::string name;
	std::string version;
	std::string file;     // as apt-get download names it: NAME_VERSION_ARCH.deb, a ':' as %3a
	long long size = -1;  // bytes, as apt's Size field says; -1 where it says none
	std::string reason;   // empty, or why there is none, in one line
};

// How apt-cache is asked, given its argv: as run_command would run it
// unless another way is set, such as one that keeps its answers; an empty
// one sets run_command back.
using apt_cache_asker =
    std::function<command_result(const std::vector<std::string> &argv, milliseconds limit)>;
void ask_apt_cache_with(apt_cache_asker asker);

// The linux-image packages that apt knows, from one apt-cache pkgnames: none, and why,
// where apt is missing or fails.
struct apt_kernels {
	std::vector<std::string> names;
	std::string reason;
};
apt_kernels kernels_apt_knows();

// The series of the plain -amd64 images among them, oldest first.
std::vector<std::string> offered_kernel_series(const apt_kernels &known);

// Empty where apt offers the series, or knows the package name as a kernel image; else why
// not, in one line.
std::string why_not_offered(const std::string &name, const apt_kernels &known);

// A series resolves to the newest of its plain -amd64 images (not rt, cloud, dbg nor
// unsigned) that apt offers; a package name to itself, once apt knows it as a kernel image.
// It asks apt-cache twice, a second or two in all.
kernel_package resolve_kernel(const std::string &name);

struct fetched_kernel {
	std::string deb;     // the downloaded or already cached package file, absolute path
	std::string reason;  // empty, or why there is none, in one line
	// The reason is dir's: it could not be made or written, or has no room
	// for the package; another directory may do.
	bool dir_at_fault = false;
};

// Resolves name and downloads that package into dir (made if missing), unless the very file
// is there already. Where apt is missing or the download fails, the newest file in dir of
// that series or package stands in, unsaid. A download under way lies in a directory of its
// own inside dir, which leftovers, if given, removes should we be killed.
fetched_kernel fetch_kernel(const std::string &name, const std::string &dir,
                            const sweeper *leftovers = nullptr);

// The newest package file in dir of that series or package, as fetch_kernel left it there,
// but for one named skip; or empty.
std::string newest_kept_kernel(const std::string &name, const std::string &dir,
                               const std::string &skip = {});

// Debian's order of versions, as dpkg --compare-versions has it: negative, zero or positive
// as a is older than, the same as or newer than b.
int compare_versions(const std::string &a, const std::string &b);

}  // namespace probe_lab
