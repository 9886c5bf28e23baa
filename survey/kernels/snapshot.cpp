// SPDX-License-Identifier: ISC
// Saving a waiting guest through QEMU's QMP, and telling a saved guest that will do.
#include "snapshot.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include <time.h>
#include <unistd.h>

#include "qmp.h"

namespace probe_lab {

namespace {

using clock_type = std::chrono::steady_clock;

// Bumped whenever what a saved guest holds changes shape.
constexpr const char *snapshot_format = "link_dir_probe_survey saved guest 3";

// FNV-1a: enough to tell one build of the first process from another.
std::string digest(const std::string &bytes)
{
	uint64_t hash = 14695981039346656037ULL;
	for (const char c : bytes) {
		hash ^= static_cast<unsigned char>(c);
		hash *= 1099511628211ULL;
	}
	char text[17];
	(void)std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
	return text;
}

// A saved guest holds its devices: one with other shares will not start.
std::string shares_of(const qemu_plan &plan)
{
	std::string text = "shares";
	for (const share_9p &share : plan.shares)
		text += " " + share.tag + " " + share.security_model;
	return text + "\n";
}

}  // namespace

std::string snapshot_identity(const qemu_plan &plan, const std::string &qemu_version,
                              const std::string &init)
{
	return std::string(snapshot_format) + "\n" + qemu_version + "\ninit " + digest(init) +
	       "\n" + accel_name(plan.with) + " " + std::to_string(plan.cpus) + " cpus " +
	       std::to_string(plan.mib) + " MiB " + (plan.shared_memory ? "shared" : "private") +
	       " bios " + plan.bios + "\n" + kernel_command_line(plan) + "\n" + shares_of(plan);
}

std::string save_guest(const std::string &qmp_socket, const std::string &part,
                       const std::string &path, milliseconds limit)
{
	qmp_client qmp(qmp_socket, clock_type::now() + limit);
	std::string status;
	if (qmp.command("migrate", {{"uri", "exec:cat > " + shell_quoted(part)}})) {
		while (status != "completed" && status != "failed" && status != "cancelled") {
			const std::optional<nlohmann::json> said = qmp.command("query-migrate");
			if (!said)
				break;
			status = said->value("status", "");
			struct timespec pause = {0, 10'000'000};
			nanosleep(&pause, nullptr);
		}
	}
	std::string failure = qmp.error();
	if (failure.empty() && status != "completed")
		failure = "saving the guest " + (status.empty() ? "said nothing" : status);
	if (failure.empty() && rename(part.c_str(), path.c_str()) != 0)
		failure = path + ": " + error_text(errno);
	if (!failure.empty())
		unlink(part.c_str());
	// Saved or not, the guest goes on: a completed save leaves it paused.
	if (status == "completed")
		qmp.command("cont");
	return failure;
}

}  // namespace probe_lab
