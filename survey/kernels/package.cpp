// SPDX-License-Identifier: ISC
// A guest's kernel as a file: what it is, its release, and the package
// unpacked.
#include "package.h"

#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "tools.h"

namespace probe_lab {

namespace {

constexpr const char *package_lead = "linux-image-";
// A signed package and its unsigned twin hold the same release.
constexpr const char *unsigned_tail = "-unsigned";

// The field values of a Debian package, or empty when it is none.
std::map<std::string, std::string> package_fields(const std::string &path)
{
	const command_result said =
	    run_command({"dpkg-deb", "-f", path, "Package", "Version"}, tool_limit);
	std::map<std::string, std::string> fields;
	if (!said.succeeded())
		return fields;
	std::istringstream lines(said.output);
	std::string line;
	while (std::getline(lines, line))
		if (const size_t colon = line.find(": "); colon != std::string::npos)
			fields[line.substr(0, colon)] = line.substr(colon + 2);
	return fields;
}

// /boot/vmlinuz-<release>, with its modules in /lib/modules.
bool identify_installed(guest &g, const std::string &base)
{
	g.release = base.substr(std::string("vmlinuz-").size());
	g.root.assign(1, '/');
	g.vmlinuz = g.file;
	struct stat st {};
	stat(g.file.c_str(), &st);
	g.identity = "installed " + g.file + " " + std::to_string(st.st_size) + " " +
	             std::to_string(st.st_mtime);
	if (access(("/lib/modules/" + g.release).c_str(), F_OK) != 0) {
		g.reason = "no /lib/modules/" + g.release + " beside it";
		return false;
	}
	return true;
}

bool identify_package(guest &g)
{
	if (find_program("dpkg-deb").empty()) {
		g.reason = "needs dpkg-deb (dpkg) to unpack a kernel package";
		return false;
	}
	auto fields = package_fields(g.file);
	const std::string lead = package_lead;
	const std::string package = fields["Package"];
	if (package.rfind(lead, 0) != 0 || fields["Version"].empty()) {
		g.reason = "not a kernel package";
		return false;
	}
	std::string release = package.substr(lead.size());
	if (release.ends_with(unsigned_tail) && release != unsigned_tail)
		release.resize(release.size() - std::string(unsigned_tail).size());
	g.release = release;
	g.package = true;
	g.identity = "package " + package + " " + fields["Version"];
	return true;
}

}  // namespace

bool identify_guest(guest &g)
{
	const std::string base = g.file.substr(g.file.rfind('/') + 1);
	return base.rfind("vmlinuz-", 0) == 0 ? identify_installed(g, base) : identify_package(g);
}

std::string unpack_package(guest &g, const std::string &work)
{
	g.root = work + "/unpacked";
	g.vmlinuz = g.root + "/boot/vmlinuz-" + g.release;
	const std::vector<std::string> argv = {"dpkg-deb", "-x", g.file, g.root};
	if (const command_result said = run_command(argv, tool_limit); !said.succeeded())
		return "unpacking: " + command_failure(argv, said);
	if (access(g.vmlinuz.c_str(), R_OK) != 0)
		g.reason = "not a kernel package";
	return {};
}

}  // namespace probe_lab
