// SPDX-License-Identifier: ISC
// The kernel cache under $XDG_CACHE_HOME/link_dir_probe_survey/kernels: an
// entry a release, each holding the guest's kernel, its modules'
// initramfs, the "source" it was made from and, under TCG, a saved guest.
#include "cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "digest.h"
#include "host_programs.h"
#include "kernels.h"
#include "snapshot.h"

namespace probe_lab {

namespace fs = std::filesystem;

namespace {

// Bumped whenever what the cache holds changes shape.
constexpr const char *cache_format = "link_dir_probe_survey kernel cache 4";
// Begins the line of module names.
constexpr const char *modules_lead = "modules";
// Begins each line that seals a file of the entry: its name and digest.
constexpr const char *file_lead = "file";

// The files of an entry built apart, copied in this order: its source
// last, so that what names it whole comes once the rest is there.
constexpr const char *entry_files[] = {"initramfs", "kernel", "source"};
// Those that its source seals.
constexpr const char *sealed_files[] = {"initramfs", "kernel"};

// An entry's source, line by line: format, identity, modules, then a
// line for each sealed file.
std::vector<std::string> source_lines(const std::string &dir)
{
	std::string text;
	if (!read_file(dir + "/source", text))
		return {};
	return lines_of(text, cut::lines);
}

// A file copied byte for byte; empty, or why not, as the system said it:
// std::filesystem says only "Input/output error" of a disk full.
std::string copy_bytes(const std::string &from, const std::string &to)
{
	const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0)
		return error_text(errno);
	const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	std::string reason = out < 0 ? error_text(errno) : "";
	char buffer[1 << 16];
	for (ssize_t got = 0; reason.empty() && (got = read(in, buffer, sizeof buffer)) != 0;) {
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0 || !write_all(out, buffer, static_cast<size_t>(got)))
			reason = error_text(errno);
	}
	if (out >= 0 && close(out) != 0 && reason.empty())
		reason = error_text(errno);
	close(in);
	return reason;
}

// The built entry in the directory part, beside the cache's entries: moved
// there whole where both lie on one file system, else copied. Empty, or why
// not.
std::string fill_part(const std::string &built, const std::string &part)
{
	if (rename(built.c_str(), part.c_str()) == 0)
		return {};
	if (errno != EXDEV)
		return error_text(errno);
	for (const char *file : entry_files)
		if (std::string reason = copy_bytes(built + "/" + file, part + "/" + file);
		    !reason.empty())
			return reason;
	return {};
}

// How the files that the source's lines seal differ from them; empty
// where none does.
std::string seal_damage(const std::string &dir, const std::vector<std::string> &lines)
{
	if (lines.size() != 3 + std::size(sealed_files))
		return "source: not whole";
	for (size_t i = 0; i < std::size(sealed_files); ++i) {
		const std::string lead = std::string(file_lead) + " " + sealed_files[i] + " ";
		if (lines[3 + i].rfind(lead, 0) != 0)
			return "source: not whole";
		if (std::string reason = digest_damage(dir + "/" + sealed_files[i],
		                                       lines[3 + i].substr(lead.size()));
		    !reason.empty())
			return sealed_files[i] + (": " + reason);
	}
	return {};
}

// The lines of an entry's source that seal its files; none where it has
// no source of this format, whole.
std::vector<std::string> seals_of(const std::string &dir)
{
	std::vector<std::string> lines = source_lines(dir);
	if (lines.size() != 3 + std::size(sealed_files) || lines[0] != cache_format)
		return {};
	lines.erase(lines.begin(), lines.begin() + 3);
	return lines;
}

// A guest saved from the very files that the new entry seals goes on
// serving it: an entry made again as it was, once a file of it was
// damaged, costs no boot.
void carry_saved_guests(const std::string &from, const std::string &to)
{
	const std::vector<std::string> seals = seals_of(from);
	if (seals.empty() || seals != seals_of(to))
		return;
	for (const char *name : saved_guest_names)
		for (const std::string &file : {std::string(name), std::string(name) + ".id"}) {
			const std::string was = std::string(from).append("/").append(file);
			const std::string now = std::string(to).append("/").append(file);
			(void)rename(was.c_str(), now.c_str());
		}
}

}  // namespace

std::string entry_source(const std::string &identity, const std::vector<std::string> &modules)
{
	std::string text = std::string(cache_format) + "\n" + identity + "\n" + modules_lead;
	for (const std::string &name : modules)
		text += " " + name;
	return text + "\n";
}

std::string seal_entry(const std::string &dir, const std::string &identity,
                       const std::vector<std::string> &modules)
{
	std::string text = entry_source(identity, modules);
	for (const char *name : sealed_files) {
		const std::string digest = file_digest(dir + "/" + name);
		if (digest.empty())
			return dir + "/" + name + ": " + error_text(errno);
		text += std::string(file_lead) + " " + name + " " + digest + "\n";
	}
	if (!write_file(dir + "/source", text, opening::emptied))
		return dir + "/source: " + error_text(errno);
	return {};
}

std::string identity_of_entry(const std::string &dir)
{
	const std::vector<std::string> lines = source_lines(dir);
	return lines.size() >= 2 && lines[0] == cache_format ? lines[1] : "";
}

entry_check check_entry(const std::string &dir, const std::string &identity,
                        const std::vector<std::string> &modules)
{
	const std::vector<std::string> lines = source_lines(dir);
	if (lines.size() < 2 || lines[0] != cache_format || lines[1] != identity)
		return {};
	std::string made_for = modules_lead;
	for (const std::string &name : modules)
		made_for += " " + name;
	// Made for another table's rows, it lacks what they now ask for, or
	// holds what they no longer do.
	if (lines.size() >= 3 && lines[2].rfind(modules_lead, 0) == 0 && lines[2] != made_for)
		return {};
	if (lines.size() < 3 || lines[2] != made_for)
		return {false, "source: not whole"};
	const std::string damage = seal_damage(dir, lines);
	return {damage.empty(), damage};
}

std::string entry_damage(const std::string &dir)
{
	const std::vector<std::string> lines = source_lines(dir);
	if (lines.size() < 3 || lines[0] != cache_format)
		return "source: not whole";
	return seal_damage(dir, lines);
}

std::string reason_not_writable(const std::string &dir)
{
	std::error_code ec;
	fs::create_directories(dir, ec);
	if (ec)
		return dir + ": " + ec.message();
	if (access(dir.c_str(), W_OK | X_OK) != 0)
		return dir + ": " + error_text(errno);
	return {};
}

entry_place keep_entry(const std::string &built, const std::string &cache_dir,
                       const std::string &release, const sweeper *leftovers)
{
	if (std::string reason = reason_not_writable(cache_dir); !reason.empty())
		return {built, false, reason};
	std::string part = cache_dir + "/." + release + ".XXXXXX";
	if (mkdtemp(part.data()) == nullptr)
		return {built, false, cache_dir + ": " + error_text(errno)};
	// Half filled, it would never be used, nor ever removed.
	if (leftovers != nullptr)
		leftovers->add(part);
	if (std::string reason = fill_part(built, part); !reason.empty()) {
		clean_up(part);
		return {built, false, cache_dir + ": " + reason};
	}
	const std::string cached = cache_dir + "/" + release;
	carry_saved_guests(cached, part);
	clean_up(cached);
	if (rename(part.c_str(), cached.c_str()) == 0)
		return {cached, true, ""};
	// Another survey put the same release in place just now: this one
	// serves its own, once.
	return {part, false, ""};
}

bool keep_file(const std::string &path, const std::string &text, const sweeper *leftovers)
{
	// A name of its own: another survey may be writing the same file.
	const std::string part = path + ".part." + std::to_string(getpid());
	if (leftovers != nullptr)
		leftovers->add(part);
	if (write_file(part, text, opening::emptied) && rename(part.c_str(), path.c_str()) == 0)
		return true;
	const int was = errno;
	unlink(part.c_str());
	errno = was;
	return false;
}

void clean_up(const std::string &dir)
{
	std::error_code ec;
	fs::remove_all(dir, ec);
}

std::string kernel_cache_dir()
{
	const char *xdg = std::getenv("XDG_CACHE_HOME");
	const char *home = std::getenv("HOME");
	// A relative XDG_CACHE_HOME or HOME names no place we could trust: skip it.
	if (xdg != nullptr && xdg[0] == '/')
		return std::string(xdg) + "/link_dir_probe_survey/kernels";
	if (home != nullptr && home[0] == '/')
		return std::string(home) + "/.cache/link_dir_probe_survey/kernels";
	return {};
}

std::vector<cached_kernel> cached_kernels(const std::string &cache_dir)
{
	std::vector<cached_kernel> found;
	DIR *dir = cache_dir.empty() ? nullptr : opendir(cache_dir.c_str());
	while (const dirent *ent = dir != nullptr ? readdir(dir) : nullptr) {
		const std::string name = ent->d_name;
		if (name[0] == '.')
			continue;
		if (std::string identity = identity_of_entry(fs::path(cache_dir) / name);
		    !identity.empty())
			found.push_back({name, identity.substr(identity.find(' ') + 1)});
	}
	if (dir != nullptr)
		closedir(dir);
	std::sort(found.begin(), found.end(), [](const cached_kernel &a, const cached_kernel &b) {
		return a.release < b.release;
	});
	return found;
}

}  // namespace probe_lab
