// SPDX-License-Identifier: ISC
// Saving a waiting guest through QEMU's QMP, and telling a saved guest that will do.
#include "snapshot.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include <time.h>
#include <unistd.h>

#include "cache.h"
#include "digest.h"
#include "qmp.h"

namespace probe_lab {

namespace {

// Bumped whenever what a saved guest holds changes shape.
constexpr const char *snapshot_format = "link_dir_probe_survey saved guest 5";
// Bytes a second for saving a guest: as fast as QEMU can write.
constexpr long long max_bandwidth = 10'000'000'000;

// A saved guest holds its devices: one with other shares will not start.
std::string shares_of(const qemu_plan &plan)
{
	std::string text = "shares";
	for (const share_9p &share : plan.shares)
		text += " " + share.tag + " " + share.security_model;
	return text + "\n";
}

// Begins the line of a saved guest's identity file that seals its bytes.
constexpr const char *bytes_lead = "bytes ";

// How the saved guest at path differs from the line that seals it.
std::string seal_trouble(const std::string &path, std::string line)
{
	if (line.rfind(bytes_lead, 0) != 0 || line.back() != '\n')
		return path.substr(path.rfind('/') + 1) + ".id: not whole";
	line = line.substr(std::string(bytes_lead).size());
	line.pop_back();
	if (const std::string damage = digest_damage(path, line); !damage.empty())
		return path.substr(path.rfind('/') + 1) + ": " + damage;
	return {};
}

}  // namespace

std::string snapshot_identity(const qemu_plan &plan, const std::string &qemu_version,
                              const std::string &init)
{
	return std::string(snapshot_format) + "\n" + qemu_version + "\ninit " + bytes_digest(init) +
	       "\n" + accel_name(plan.with) + " " + cpu_model(plan.with) + " " +
	       std::to_string(plan.cpus) + " cpus " + std::to_string(plan.mib) + " MiB " +
	       (plan.shared_memory ? "shared" : "private") + " bios " + plan.bios + "\n" +
	       kernel_command_line(plan) + "\n" + shares_of(plan);
}

std::string save_guest(const std::string &qmp_socket, const std::string &part,
                       const std::string &path, milliseconds limit)
{
	qmp_client qmp(qmp_socket, clock_type::now() + limit);
	std::string status;
	// Asked until it has ended, or QMP has not answered within the limit.
	const auto over = [&] {
		const std::optional<nlohmann::json> said = qmp.command("query-migrate");
		status = said ? said->value("status", "") : "";
		return !said || status == "completed" || status == "failed" ||
		       status == "cancelled";
	};
	// QEMU paces a migration to 128 MiB/s, as over a network; to a file of
	// our own that is only waiting: 6.12's 120 MB took 0.79 s, against 0.32 s.
	if (qmp.command("migrate-set-parameters", {{"max-bandwidth", max_bandwidth}}) &&
	    qmp.command("migrate", {{"uri", "exec:cat > " + shell_quoted(part)}}))
		(void)poll_until(clock_type::time_point::max(), over);
	std::string reason = qmp.reason();
	if (reason.empty() && status != "completed")
		reason = "saving the guest " + (status.empty() ? "said nothing" : status);
	if (reason.empty() && rename(part.c_str(), path.c_str()) != 0)
		reason = path + ": " + error_text(errno);
	if (!reason.empty())
		unlink(part.c_str());
	// Saved or not, the guest goes on: a completed save leaves it paused.
	if (status == "completed")
		qmp.command("cont");
	return reason;
}

bool seal_saved_guest(const std::string &path, const std::string &identity,
                      const sweeper *leftovers)
{
	const std::string digest = file_digest(path);
	return !digest.empty() &&
	       keep_file(path + ".id", identity + bytes_lead + digest + "\n", leftovers);
}

saved_guest_check check_saved_guest(const std::string &path, const std::string &identity)
{
	std::string sealed;
	if (!read_file(path + ".id", sealed) || sealed.rfind(identity, 0) != 0)
		return {};
	const std::string damage = seal_trouble(path, sealed.substr(identity.size()));
	return {damage.empty(), damage};
}

std::string saved_guest_damage(const std::string &path)
{
	std::string sealed;
	if (!read_file(path + ".id", sealed))
		return path.substr(path.rfind('/') + 1) + ".id: " + error_text(errno);
	const size_t lead = sealed.rfind(std::string("\n") + bytes_lead);
	return seal_trouble(path, lead == std::string::npos ? "" : sealed.substr(lead + 1));
}

}  // namespace probe_lab
