// SPDX-License-Identifier: ISC
// A client of QEMU's machine protocol, for saving a guest and plugging in its devices.
#include "qmp.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "system.h"

namespace probe_lab {

// Speaks QMP over a Unix socket, one command at a time, all under the one deadline given here.
// Connecting is retried while the socket is missing or refuses; then the greeting is read and
// qmp_capabilities sent, as QEMU takes no other command before it. Each command writes a line of
// JSON and reads lines until its reply. The first failure sets reason_, and from then on command()
// returns nothing without sending.
qmp_client::qmp_client(const std::string &socket_path, clock_type::time_point deadline)
    : deadline_(deadline)
{
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	// A path as long as sun_path is refused too, which keeps a zero byte after the name.
	if (socket_path.size() >= sizeof address.sun_path) {
		reason_ = socket_path + ": too long for a socket's name";
		return;
	}
	socket_path.copy(address.sun_path, socket_path.size());
	// QEMU makes its socket a little after it starts.
	int failed = 0;
	const bool connected = poll_until(deadline_, [&] {
		fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd_ >= 0 &&
		    connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
			return true;
		failed = errno;
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
		// Any other error ends the polling at once by returning true, so fd_ at -1 is what marks
		// the failure below.
		return failed != ENOENT && failed != ECONNREFUSED;
	});
	if (!connected || fd_ < 0) {
		reason_ = "QMP at " + socket_path + ": " + error_text(failed);
		return;
	}
	if (!read_reply("QMP"))
		reason_ = "QMP at " + socket_path + " said no hello";
	else if (!command("qmp_capabilities"))
		reason_ = "QMP at " + socket_path + " took no commands";
}

qmp_client::~qmp_client()
{
	if (fd_ >= 0)
		close(fd_);
}

std::optional<nlohmann::json> qmp_client::command(const std::string &name,
                                                  const nlohmann::json &arguments)
{
	if (!reason_.empty())
		return std::nullopt;
	nlohmann::json asked = {{"execute", name}};
	if (!arguments.is_null())
		asked["arguments"] = arguments;
	const std::string line = asked.dump() + "\n";
	// A QEMU that has died answers with EPIPE, not a signal that ends us.
	if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
	    static_cast<ssize_t>(line.size())) {
		reason_ = "QMP " + name + ": " + error_text(errno);
		return std::nullopt;
	}
	std::optional<nlohmann::json> reply = read_reply("return");
	// An error reply has left its text in reason_; a timeout or closed socket leaves it empty.
	if (!reply)
		reason_ = "QMP " + name + (reason_.empty() ? ": no reply" : ": " + reason_);
	return reply;
}

// The next message holding key, past events; nothing at the deadline.
std::optional<nlohmann::json> qmp_client::read_reply(const std::string &key)
{
	for (;;) {
		const size_t newline = buffer_.find('\n');
		if (newline != std::string::npos) {
			// Text that does not parse gives a discarded value, not an exception, and is skipped
			// like an event.
			const nlohmann::json message =
			    nlohmann::json::parse(buffer_.substr(0, newline), nullptr, false);
			buffer_.erase(0, newline + 1);
			if (message.is_object() && message.contains("error")) {
				reason_ = message["error"].value("desc", "an error");
				return std::nullopt;
			}
			if (message.is_object() && message.contains(key))
				return message[key];
			continue;
		}
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline_ - clock_type::now());
		pollfd ready = {fd_, POLLIN, 0};
		// Tested before poll, which would wait for ever on a negative timeout; 0.4 ms left
		// truncates to 0 and counts as expired.
		if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
			return std::nullopt;
		char bytes[4096];
		const ssize_t got = read(fd_, bytes, sizeof bytes);
		if (got <= 0)
			return std::nullopt;
		buffer_.append(bytes, static_cast<size_t>(got));
	}
}

}  // namespace probe_lab
