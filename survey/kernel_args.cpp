// SPDX-License-Identifier: ISC
// The --kernel words, checked before anything runs: a word that could
// boot no guest is bad usage, said at once rather than in its column once
// every row has run.
#include "kernel_args.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include <sys/stat.h>

#include "kernel_fetch.h"
#include "kernels.h"

namespace probe_lab {

namespace {

// The newest package file of a series or package in the cache, as a guest
// would take it where apt cannot say; or empty.
std::string kept_in_cache(const std::string &word)
{
	guest_plan plan;
	plan.cache_dir = kernel_cache_dir();
	return plan.cache_dir.empty() ? "" : newest_kept_kernel(word, plan.debs_dir());
}

// What apt says, asked once whatever the words.
class apt_once {
public:
	const apt_kernels &known()
	{
		if (!known_)
			known_ = kernels_apt_knows();
		return *known_;
	}

	// Missing, failing, or with no kernels in its lists.
	bool cannot_say() { return !known().reason.empty() || known().names.empty(); }

	// The package that a guest would run for the series: apt's newest, or
	// else the cache's.
	const std::string &package_of(const std::string &series)
	{
		auto found = packages_.find(series);
		if (found == packages_.end()) {
			const std::string name = cannot_say() ? "" : resolve_kernel(series).name;
			found =
			    packages_.emplace(series, name.empty() ? kept_package(series) : name)
			        .first;
		}
		return found->second;
	}

private:
	static std::string kept_package(const std::string &series)
	{
		const std::string path = kept_in_cache(series);
		const std::string file = path.substr(path.rfind('/') + 1);
		return file.substr(0, file.find('_'));
	}

	std::optional<apt_kernels> known_;
	std::map<std::string, std::string> packages_;
};

[[noreturn]] void refuse(const std::string &word, const std::string &reason)
{
	usage_error("--kernel " + word + ": " + reason);
}

// What would do, for a word that names nothing at all.
std::string forms(apt_once &apt)
{
	std::string series;
	for (const std::string &one : offered_kernel_series(apt.known()))
		series += (series.empty() ? "" : ", ") + one;
	return "not a file, and not a series (" + (series.empty() ? "such as 6.12" : series) +
	       ") or a package name (linux-image-...) that apt offers";
}

void check_file(const std::string &word, apt_once &apt)
{
	struct stat st {};
	if (stat(word.c_str(), &st) != 0 && errno != ENOENT && errno != ENOTDIR)
		refuse(word, error_text(errno));
	if (!S_ISREG(st.st_mode))
		refuse(word, forms(apt));
	if (const std::string reason = why_not_a_kernel(word); !reason.empty())
		refuse(word, reason);
}

void check_name(const std::string &word, apt_once &apt)
{
	const std::string reason = why_not_offered(word, apt.known());
	// What apt fetched before still serves, offline or since gone from its lists.
	if (reason.empty() || !kept_in_cache(word).empty())
		return;
	refuse(word, apt.cannot_say() ? reason + ", and the kernel cache keeps none" : reason);
}

bool same_file(const std::string &a, const std::string &b)
{
	struct stat sa {};
	struct stat sb {};
	return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
	       sa.st_ino == sb.st_ino;
}

// Two words for one kernel: two names of one file, or a series and the
// package that it stands for.
bool same_kernel(const std::string &a, const std::string &b, apt_once &apt)
{
	if (a == b)
		return true;
	const kernel_name_kind kind_a = kind_of_kernel_name(a);
	const kernel_name_kind kind_b = kind_of_kernel_name(b);
	if (kind_a == kernel_name_kind::file && kind_b == kernel_name_kind::file)
		return same_file(a, b);
	if (kind_a == kernel_name_kind::series && kind_b == kernel_name_kind::package)
		return apt.package_of(a) == b;
	if (kind_a == kernel_name_kind::package && kind_b == kernel_name_kind::series)
		return apt.package_of(b) == a;
	return false;
}

void drop_repeats(options &chosen, apt_once &apt)
{
	std::vector<std::string> once;
	for (const std::string &word : chosen.kernels)
		if (std::any_of(once.begin(), once.end(), [&](const std::string &earlier) {
			    return same_kernel(earlier, word, apt);
		    }))
			chosen.notes.push_back("--kernel " + word + ": named twice; run once");
		else
			once.push_back(word);
	chosen.kernels = once;
}

}  // namespace

void settle_kernels(options &chosen)
{
	apt_once apt;
	for (const std::string &word : chosen.kernels)
		if (kind_of_kernel_name(word) == kernel_name_kind::file)
			check_file(word, apt);
		else
			check_name(word, apt);
	drop_repeats(chosen, apt);
}

}  // namespace probe_lab
