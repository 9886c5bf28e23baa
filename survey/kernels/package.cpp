// SPDX-License-Identifier: ISC
// A guest's kernel as a file: what it is, its release, and the package
// unpacked.
#include "package.h"

#include <cerrno>
#include <map>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_programs.h"
#include "kernel_image.h"

namespace probe_lab {

namespace {

constexpr const char *package_lead = "linux-image-";
// A signed package and its unsigned twin hold the same release.
constexpr const char *unsigned_tail = "-unsigned";
constexpr const char *installed_lead = "vmlinuz-";
// An ar archive, and a Debian package's first member in it, its name padded
// with spaces or, as GNU ar writes it, ended by a slash.
constexpr std::string_view ar_magic = "!<arch>\n";
constexpr std::string_view deb_first_member = "debian-binary";
// Enough for an x86 boot image's setup header and an ar archive's first member.
constexpr size_t leading_bytes = 0x250;

bool installed_name(const std::string &path)
{
	return path.substr(path.rfind('/') + 1).rfind(installed_lead, 0) == 0;
}

// Up to size bytes from the start of the file; false, with errno, where it cannot be read.
bool read_start(const std::string &path, size_t size, std::string &start)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	start.assign(size, '\0');
	size_t got = 0;
	ssize_t n = 1;
	while (got < size && n != 0) {
		n = read(fd, start.data() + got, size - got);
		if (n > 0)
			got += static_cast<size_t>(n);
		else if (n < 0 && errno != EINTR)
			break;
	}
	const int error = errno;
	close(fd);
	start.resize(got);
	errno = error;
	return n >= 0;
}

bool is_debian_package(std::string_view start)
{
	if (!start.starts_with(ar_magic))
		return false;
	start.remove_prefix(ar_magic.size());
	return start.starts_with(deb_first_member) && start.size() > deb_first_member.size() &&
	       (start[deb_first_member.size()] == ' ' || start[deb_first_member.size()] == '/');
}

// The field values of a Debian package, or empty when it is none.
std::map<std::string, std::string> package_fields(const std::string &path)
{
	const command_result said =
	    run_command({"dpkg-deb", "-f", path, "Package", "Version"}, host_program_limit);
	std::map<std::string, std::string> fields;
	if (!said.succeeded())
		return fields;
	for (const std::string &line : lines_of(said.output, cut::lines))
		if (const size_t colon = line.find(": "); colon != std::string::npos)
			fields[line.substr(0, colon)] = line.substr(colon + 2);
	return fields;
}

// A linux-image package of some version: the rest is the guest's to find.
bool holds_a_kernel(std::map<std::string, std::string> &fields)
{
	return fields["Package"].rfind(package_lead, 0) == 0 && !fields["Version"].empty();
}

// /boot/vmlinuz-<release>, with its modules in /lib/modules.
bool identify_installed(guest &g, const std::string &base)
{
	g.kernel.release = base.substr(std::string(installed_lead).size());
	g.kernel.root.assign(1, '/');
	g.kernel.vmlinuz = g.to_run.file;
	struct stat st {};
	stat(g.to_run.file.c_str(), &st);
	g.kernel.identity = "installed " + g.to_run.file + " " + std::to_string(st.st_size) + " " +
	                    std::to_string(st.st_mtime);
	if (access(("/lib/modules/" + g.kernel.release).c_str(), F_OK) != 0) {
		g.answer.reason = "no /lib/modules/" + g.kernel.release + " beside it";
		return false;
	}
	return true;
}

bool identify_package(guest &g)
{
	if (find_program("dpkg-deb").empty()) {
		g.answer.reason = "needs dpkg-deb (dpkg) to unpack a kernel package";
		return false;
	}
	auto fields = package_fields(g.to_run.file);
	const std::string lead = package_lead;
	const std::string package = fields["Package"];
	if (!holds_a_kernel(fields)) {
		g.answer.reason = "not a kernel package";
		return false;
	}
	std::string release = package.substr(lead.size());
	if (release.ends_with(unsigned_tail) && release != unsigned_tail)
		release.resize(release.size() - std::string(unsigned_tail).size());
	g.kernel.release = release;
	g.kernel.package = true;
	g.kernel.identity = "package " + package + " " + fields["Version"];
	return true;
}

}  // namespace

bool identify_guest(guest &g)
{
	const std::string base = g.to_run.file.substr(g.to_run.file.rfind('/') + 1);
	return installed_name(g.to_run.file) ? identify_installed(g, base) : identify_package(g);
}

std::string why_not_a_kernel(const std::string &path)
{
	std::string start;
	if (!read_start(path, leading_bytes, start))
		return error_text(errno);
	if (installed_name(path))
		return has_boot_header(start) ? "" : "not a kernel image: no x86 boot header in it";
	if (!is_debian_package(start))
		return "not a Debian kernel package (linux-image-*.deb) nor a kernel image "
		       "(/boot/vmlinuz-RELEASE)";
	// Without dpkg-deb the guest says that it needs it.
	if (find_program("dpkg-deb").empty())
		return {};
	auto fields = package_fields(path);
	if (fields.empty())
		return "a Debian package that dpkg-deb cannot read";
	return holds_a_kernel(fields)
	           ? ""
	           : "a package of " + fields["Package"] + ", not of a kernel (linux-image-...)";
}

std::string unpack_package(guest &g, const std::string &work)
{
	g.kernel.root = work + "/unpacked";
	g.kernel.vmlinuz = g.kernel.root + "/boot/vmlinuz-" + g.kernel.release;
	const std::vector<std::string> argv = {"dpkg-deb", "-x", g.to_run.file, g.kernel.root};
	if (const command_result said = run_command(argv, host_program_limit); !said.succeeded())
		return "unpacking: " + command_failure(argv, said);
	if (access(g.kernel.vmlinuz.c_str(), R_OK) != 0)
		g.answer.reason = "not a kernel package";
	return {};
}

}  // namespace probe_lab
