// SPDX-License-Identifier: ISC
// Saving a waiting guest through QEMU's QMP, and telling a saved guest that will do.
#include "snapshot.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace probe_lab {

namespace {

using clock_type = std::chrono::steady_clock;

// Bumped whenever what a saved guest holds changes shape.
constexpr const char *snapshot_format = "link_dir_probe_survey saved guest 2";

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

// QMP, one command at a time: a line of JSON out, lines in until its reply.
class qmp_client {
public:
	qmp_client(const std::string &socket_path, clock_type::time_point deadline)
	    : deadline_(deadline)
	{
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		if (socket_path.size() >= sizeof address.sun_path) {
			error_ = socket_path + ": too long for a socket's name";
			return;
		}
		socket_path.copy(address.sun_path, socket_path.size());
		fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd_ < 0 ||
		    connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
			error_ = "QMP at " + socket_path + ": " + error_text(errno);
		else if (!read_reply("QMP"))
			error_ = "QMP at " + socket_path + " said no hello";
	}

	qmp_client(const qmp_client &) = delete;
	qmp_client &operator=(const qmp_client &) = delete;
	~qmp_client()
	{
		if (fd_ >= 0)
			close(fd_);
	}

	const std::string &error() const { return error_; }

	// Its reply's "return", or nothing, with the reason in error().
	std::optional<nlohmann::json> command(const std::string &name,
	                                      const nlohmann::json &arguments = nullptr)
	{
		if (!error_.empty())
			return std::nullopt;
		nlohmann::json asked = {{"execute", name}};
		if (!arguments.is_null())
			asked["arguments"] = arguments;
		const std::string line = asked.dump() + "\n";
		if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
			error_ = "QMP " + name + ": " + error_text(errno);
			return std::nullopt;
		}
		std::optional<nlohmann::json> reply = read_reply("return");
		if (!reply)
			error_ = "QMP " + name + (error_.empty() ? ": no reply" : ": " + error_);
		return reply;
	}

private:
	// The next message holding key, past events; nothing at the deadline.
	std::optional<nlohmann::json> read_reply(const std::string &key)
	{
		for (;;) {
			const size_t newline = buffer_.find('\n');
			if (newline != std::string::npos) {
				const nlohmann::json message = nlohmann::json::parse(
				    buffer_.substr(0, newline), nullptr, false);
				buffer_.erase(0, newline + 1);
				if (message.is_object() && message.contains("error")) {
					error_ = message["error"].value("desc", "an error");
					return std::nullopt;
				}
				if (message.is_object() && message.contains(key))
					return message[key];
				continue;
			}
			const auto left =
			    std::chrono::duration_cast<milliseconds>(deadline_ - clock_type::now());
			pollfd ready = {fd_, POLLIN, 0};
			if (left.count() <= 0 ||
			    poll(&ready, 1, static_cast<int>(left.count())) <= 0)
				return std::nullopt;
			char bytes[4096];
			const ssize_t got = read(fd_, bytes, sizeof bytes);
			if (got <= 0)
				return std::nullopt;
			buffer_.append(bytes, static_cast<size_t>(got));
		}
	}

	int fd_ = -1;
	std::string buffer_;
	std::string error_;
	clock_type::time_point deadline_;
};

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
	       std::to_string(plan.mib) + " MiB bios " + plan.bios + "\n" +
	       kernel_command_line(plan) + "\n" + shares_of(plan);
}

std::string save_guest(const std::string &qmp_socket, const std::string &part,
                       const std::string &path, milliseconds limit)
{
	qmp_client qmp(qmp_socket, clock_type::now() + limit);
	qmp.command("qmp_capabilities");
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
