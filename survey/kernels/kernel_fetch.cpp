// SPDX-License-Identifier: ISC
// Naming a kernel by series or package, and fetching its package with apt-get download.
#include "kernel_fetch.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace probe_lab {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view image_prefix = "linux-image-";
constexpr milliseconds query_limit{60'000};
// A kernel package is some 100 MB.
constexpr milliseconds download_limit{1'800'000};

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

bool is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool all_digits(std::string_view text)
{
	return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

bool is_series(std::string_view word)
{
	const size_t dot = word.find('.');
	return dot != std::string_view::npos && all_digits(word.substr(0, dot)) &&
	       all_digits(word.substr(dot + 1));
}

struct image_name {
	std::string series;
	bool plain = false;  // no flavour such as rt or cloud, and signed
};

// linux-image-<series>.<release>[-<flavour>...]-amd64[-unsigned]: the packages that hold a
// kernel. The meta packages (linux-image-amd64, linux-image-6.12-amd64), -dbg and the
// signing templates hold none.
std::optional<image_name> parse_image_name(std::string_view name)
{
	if (!name.starts_with(image_prefix))
		return std::nullopt;
	name.remove_prefix(image_prefix.size());
	const size_t first_dot = name.find('.');
	const size_t dot =
	    first_dot == std::string_view::npos ? first_dot : name.find('.', first_dot + 1);
	if (dot == std::string_view::npos || !is_series(name.substr(0, dot)))
		return std::nullopt;
	image_name image{std::string(name.substr(0, dot))};
	std::vector<std::string_view> parts;
	for (std::string_view rest = name.substr(dot + 1);;) {
		const size_t dash = rest.find('-');
		parts.push_back(rest.substr(0, dash));
		if (dash == std::string_view::npos)
			break;
		rest.remove_prefix(dash + 1);
	}
	// The release's own parts start with a digit: 0-9 of 6.1.0-9, 121+deb12 of 6.12.121+deb12.
	size_t at = 0;
	while (at < parts.size() && !parts[at].empty() && is_digit(parts[at][0]))
		++at;
	if (at == 0)
		return std::nullopt;
	size_t flavours = 0;
	for (; at < parts.size() && parts[at] != "amd64"; ++at, ++flavours)
		if (parts[at].empty() ||
		    !std::all_of(parts[at].begin(), parts[at].end(), is_letter))
			return std::nullopt;
	if (at == parts.size())
		return std::nullopt;
	const bool is_unsigned = at + 1 < parts.size() && parts[at + 1] == "unsigned";
	if (at + 1 + (is_unsigned ? 1 : 0) != parts.size())
		return std::nullopt;
	image.plain = flavours == 0 && !is_unsigned;
	return image;
}

bool plain_of(std::string_view name, std::string_view series)
{
	const auto image = parse_image_name(name);
	return image && image->plain && image->series == series;
}

// dpkg's weights: a tilde before all, even the end; letters before the other marks.
int weight(char c)
{
	if (c == '\0' || is_digit(c))
		return 0;
	if (is_letter(c))
		return c;
	if (c == '~')
		return -1;
	return c + 256;
}

char char_at(std::string_view text, size_t i)
{
	return i < text.size() ? text[i] : '\0';
}

// The run of other marks at i and j, by weight; moves past it.
int compare_marks(std::string_view a, size_t &i, std::string_view b, size_t &j)
{
	while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
		const int difference = weight(char_at(a, i)) - weight(char_at(b, j));
		if (difference != 0)
			return difference;
		++i;
		++j;
	}
	return 0;
}

// The run of digits at i and j, by value; moves past it.
int compare_digits(std::string_view a, size_t &i, std::string_view b, size_t &j)
{
	while (char_at(a, i) == '0')
		++i;
	while (char_at(b, j) == '0')
		++j;
	int first_difference = 0;
	for (; is_digit(char_at(a, i)) && is_digit(char_at(b, j)); ++i, ++j)
		if (first_difference == 0)
			first_difference = a[i] - b[j];
	if (is_digit(char_at(a, i)))
		return 1;
	if (is_digit(char_at(b, j)))
		return -1;
	return first_difference;
}

// An upstream version or a revision: runs of other marks by weight, runs of digits by value.
int compare_part(std::string_view a, std::string_view b)
{
	size_t i = 0;
	size_t j = 0;
	while (i < a.size() || j < b.size()) {
		if (const int order = compare_marks(a, i, b, j); order != 0)
			return order;
		if (const int order = compare_digits(a, i, b, j); order != 0)
			return order;
	}
	return 0;
}

struct version_parts {
	long long epoch = 0;
	std::string_view upstream;
	std::string_view revision;
};

version_parts split_version(std::string_view version)
{
	version_parts parts;
	if (const size_t colon = version.find(':'); colon != std::string_view::npos) {
		(void)std::from_chars(version.data(), version.data() + colon, parts.epoch);
		version.remove_prefix(colon + 1);
	}
	const size_t dash = version.rfind('-');
	parts.upstream = version.substr(0, dash);
	if (dash != std::string_view::npos)
		parts.revision = version.substr(dash + 1);
	return parts;
}

// The program's own last word on why it failed; a time-out as
// failed_command_reason says it.
std::string why_failed(const std::string &what, const command_result &run, milliseconds limit)
{
	if (!run.reason.empty())
		return what + ": " + run.reason;
	if (run.timed_out)
		return what + " was still running after " + std::to_string(limit.count() / 1000) +
		       " s";
	const std::string last = last_line(run.output);
	return what + ": " + (last.empty() ? describe_status(run.wait_status) : last);
}

constexpr const char *needs_apt = "needs apt-get (apt) to fetch a kernel";

apt_cache_asker &apt_cache_way()
{
	static apt_cache_asker way;
	return way;
}

command_result ask_apt_cache(const std::vector<std::string> &argv)
{
	const apt_cache_asker &way = apt_cache_way();
	return way ? way(argv, query_limit) : run_command(argv, query_limit);
}

std::vector<std::string> series_among(const std::vector<std::string> &names)
{
	std::set<std::string> found;
	for (const std::string &name : names)
		if (const auto image = parse_image_name(name); image && image->plain)
			found.insert(image->series);
	std::vector<std::string> series(found.begin(), found.end());
	std::sort(series.begin(), series.end(), [](const std::string &a, const std::string &b) {
		return compare_versions(a, b) < 0;
	});
	return series;
}

std::string offered(const std::vector<std::string> &names)
{
	const std::vector<std::string> series = series_among(names);
	if (series.empty())
		return "apt offers no kernels (apt-get update fetches its lists)";
	std::string text = "apt offers the series ";
	for (const std::string &one : series)
		text += (&one == &series.front() ? "" : ", ") + one;
	return text + " and their linux-image-... packages";
}

// The candidate versions of the packages, as apt-get download would take them.
bool candidates(const std::vector<std::string> &names, std::vector<kernel_package> &found,
                std::string &reason)
{
	// Quiet, so that no notice on standard error falls between the lines of a field.
	std::vector<std::string> argv = {"apt-cache", "-q=2", "show", "--no-all-versions"};
	argv.insert(argv.end(), names.begin(), names.end());
	const command_result shown = ask_apt_cache(argv);
	if (!shown.succeeded()) {
		reason = why_failed("apt-cache show", shown, query_limit);
		return false;
	}
	kernel_package one;
	std::string arch;
	const auto finish = [&] {
		if (std::find(names.begin(), names.end(), one.name) != names.end() &&
		    !one.version.empty() && !arch.empty()) {
			std::string version = one.version;
			for (size_t colon = 0;
			     (colon = version.find(':', colon)) != std::string::npos;)
				version.replace(colon, 1, "%3a");
			one.file = one.name + "_" + version + "_" + arch + ".deb";
			found.push_back(one);
		}
		one = {};
		arch.clear();
	};
	for (const std::string &line : lines_of(shown.output, cut::non_empty)) {
		const size_t colon = line.find(": ");
		const std::string field = colon == std::string::npos ? "" : line.substr(0, colon);
		const std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
		// Each stanza starts with its Package field.
		if (field == "Package") {
			finish();
			one.name = value;
		} else if (field == "Version") {
			one.version = value;
		} else if (field == "Architecture") {
			arch = value;
		} else if (field == "Size") {
			long long size = -1;
			if (std::from_chars(value.data(), value.data() + value.size(), size).ec ==
			    std::errc())
				one.size = size;
		}
	}
	finish();
	return true;
}

// By version, and between equals by name, as a version too, for an order that never flips.
bool newer(const kernel_package &a, const kernel_package &b)
{
	const int order = compare_versions(a.version, b.version);
	return order != 0 ? order > 0 : compare_versions(a.name, b.name) > 0;
}

// Only a whole file counts: apt-get download writes the final name from the first byte on.
bool whole(const fs::path &path, long long size)
{
	struct stat st {};
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
	       (size < 0 ? st.st_size > 0 : st.st_size == size);
}

// Whether dir has room for bytes more, as far as statvfs can tell.
bool has_room(const fs::path &dir, long long bytes)
{
	struct statvfs st {};
	return bytes < 0 || statvfs(dir.c_str(), &st) != 0 ||
	       static_cast<unsigned long long>(st.f_bavail) * st.f_frsize >=
	           static_cast<unsigned long long>(bytes);
}

// Empty, or why not; dir_at_fault says whether the cache was the trouble.
std::string download(const kernel_package &pick, const fs::path &cache, const sweeper *leftovers,
                     bool &dir_at_fault)
{
	if (find_program("apt-get").empty())
		return needs_apt;
	dir_at_fault = true;
	std::error_code ec;
	fs::create_directories(cache, ec);
	if (ec)
		return cache.string() + ": " + ec.message();
	if (!has_room(cache, pick.size))
		return cache.string() + ": " + error_text(ENOSPC);
	// Out of sight until whole, in a directory of our own, as a run beside us may fetch
	// the same.
	std::string work = (cache / ".fetching.XXXXXX").string();
	if (mkdtemp(work.data()) == nullptr)
		return cache.string() + ": " + error_text(errno);
	if (leftovers != nullptr)
		leftovers->add(work);
	// env -C moves the child alone: our own working directory is every thread's.
	const command_result fetched =
	    run_command({"env", "-C", work, "apt-get", "download", pick.name + "=" + pick.version},
	                download_limit);
	const fs::path got = fs::path(work) / pick.file;
	std::string reason;
	dir_at_fault = false;
	if (!fetched.succeeded())
		reason = why_failed("apt-get download", fetched, download_limit);
	else if (!whole(got, pick.size))
		reason = "apt-get download left no whole " + pick.file;
	else if (std::rename(got.c_str(), (cache / pick.file).c_str()) != 0) {
		reason = (cache / pick.file).string() + ": " + error_text(errno);
		dir_at_fault = true;
	}
	fs::remove_all(work, ec);
	return reason;
}

}  // namespace

kernel_name_kind kind_of_kernel_name(const std::string &word)
{
	if (is_series(word))
		return kernel_name_kind::series;
	// Debian's package names hold lower-case letters, digits and + - . alone: a path has a
	// slash, a package file an underscore.
	const bool package_chars = std::all_of(word.begin(), word.end(), [](char c) {
		return is_digit(c) || (c >= 'a' && c <= 'z') || c == '+' || c == '-' || c == '.';
	});
	if (word.starts_with(image_prefix) && word.size() > image_prefix.size() && package_chars &&
	    !word.ends_with(".deb"))
		return kernel_name_kind::package;
	return kernel_name_kind::file;
}

int compare_versions(const std::string &a, const std::string &b)
{
	const version_parts left = split_version(a);
	const version_parts right = split_version(b);
	if (left.epoch != right.epoch)
		return left.epoch < right.epoch ? -1 : 1;
	if (const int order = compare_part(left.upstream, right.upstream); order != 0)
		return order;
	return compare_part(left.revision, right.revision);
}

void ask_apt_cache_with(apt_cache_asker asker)
{
	apt_cache_way() = std::move(asker);
}

apt_kernels kernels_apt_knows()
{
	apt_kernels known;
	if (find_program("apt-cache").empty()) {
		known.reason = needs_apt;
		return known;
	}
	const command_result listed =
	    ask_apt_cache({"apt-cache", "pkgnames", std::string(image_prefix)});
	if (!listed.succeeded())
		known.reason = why_failed("apt-cache pkgnames", listed, query_limit);
	else
		known.names = lines_of(listed.output, cut::non_empty);
	return known;
}

std::vector<std::string> offered_kernel_series(const apt_kernels &known)
{
	return series_among(known.names);
}

std::string why_not_offered(const std::string &name, const apt_kernels &known)
{
	const kernel_name_kind kind = kind_of_kernel_name(name);
	if (kind == kernel_name_kind::file)
		return name + " names no kernel series, such as 6.12, nor a linux-image package";
	if (!known.reason.empty())
		return known.reason;
	const auto &names = known.names;
	if (kind == kernel_name_kind::series) {
		if (std::none_of(names.begin(), names.end(),
		                 [&](const std::string &one) { return plain_of(one, name); }))
			return "no " + std::string(image_prefix) + name +
			       " package: " + offered(names);
	} else if (std::find(names.begin(), names.end(), name) == names.end()) {
		return "no " + name + " package: " + offered(names);
	} else if (!parse_image_name(name)) {
		return name + " holds no kernel to boot: " + offered(names);
	}
	return {};
}

kernel_package resolve_kernel(const std::string &name)
{
	kernel_package pick;
	const apt_kernels known = kind_of_kernel_name(name) == kernel_name_kind::file
	                              ? apt_kernels{}
	                              : kernels_apt_knows();
	pick.reason = why_not_offered(name, known);
	if (!pick.reason.empty())
		return pick;
	const bool series = kind_of_kernel_name(name) == kernel_name_kind::series;
	std::vector<std::string> wanted;
	std::copy_if(
	    known.names.begin(), known.names.end(), std::back_inserter(wanted),
	    [&](const std::string &one) { return series ? plain_of(one, name) : one == name; });
	std::vector<kernel_package> found;
	if (!candidates(wanted, found, pick.reason))
		return pick;
	if (found.empty()) {
		pick.reason =
		    "apt-cache show: no candidate version of " +
		    (series ? "any " + std::string(image_prefix) + name + " package" : name);
		return pick;
	}
	return *std::max_element(
	    found.begin(), found.end(),
	    [](const kernel_package &a, const kernel_package &b) { return newer(b, a); });
}

fetched_kernel fetch_kernel(const std::string &name, const std::string &dir,
                            const sweeper *leftovers)
{
	if (dir.empty())
		return {"", "no directory to keep kernel packages in"};
	std::error_code ec;
	const fs::path cache = fs::absolute(dir, ec);
	if (ec)
		return {"", dir + ": " + ec.message()};
	const kernel_package pick = resolve_kernel(name);
	std::string reason = pick.reason;
	bool dir_at_fault = false;
	if (reason.empty()) {
		const fs::path target = cache / pick.file;
		if (whole(target, pick.size))
			return {target.string(), ""};
		reason = download(pick, cache, leftovers, dir_at_fault);
		if (reason.empty())
			return {target.string(), ""};
	}
	if (kind_of_kernel_name(name) == kernel_name_kind::file)
		return {"", reason, dir_at_fault};
	// Offline, or with apt gone, what we fetched before still serves.
	if (std::string kept = newest_kept_kernel(name, cache.string(), pick.file); !kept.empty())
		return {kept, ""};
	return {"", reason, dir_at_fault};
}

// Its version is the file's, as the name holds it; only whole files were ever put there.
std::string newest_kept_kernel(const std::string &name, const std::string &dir,
                               const std::string &skip)
{
	const bool series = kind_of_kernel_name(name) == kernel_name_kind::series;
	kernel_package best;
	std::string best_path;
	std::error_code ec;
	for (fs::directory_iterator entry(dir, ec), end; !ec && entry != end; entry.increment(ec)) {
		const std::string file = entry->path().filename().string();
		const size_t first = file.find('_');
		const size_t second =
		    first == std::string::npos ? first : file.find('_', first + 1);
		if (file.starts_with('.') || file == skip || !file.ends_with(".deb") ||
		    second == std::string::npos || file.find('_', second + 1) != std::string::npos)
			continue;
		kernel_package kept;
		kept.name = file.substr(0, first);
		kept.version = file.substr(first + 1, second - first - 1);
		for (size_t mark = 0; (mark = kept.version.find("%3a", mark)) != std::string::npos;)
			kept.version.replace(mark, 3, ":");
		if ((series ? plain_of(kept.name, name) : kept.name == name) &&
		    whole(entry->path(), -1) && (best_path.empty() || newer(kept, best))) {
			best = kept;
			best_path = entry->path().string();
		}
	}
	return best_path;
}

}  // namespace probe_lab
