// SPDX-License-Identifier: ISC
// A guest's virtiofs share: its virtiofsd, and its device plugged in through QMP.
#include "virtiofs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "file_systems.h"
#include "qmp.h"

namespace probe_lab {

namespace {

// QEMU's own, of qemu-system-common. It needs root: where the survey is
// not, it is root of a user namespace of its own, which maps the survey's
// user alone, the owner of the share, to root.
constexpr const char *virtiofsd = "/usr/lib/qemu/virtiofsd";
constexpr milliseconds virtiofsd_start_limit(10'000);
// What it says once it waits for QEMU on the socket that it is given.
constexpr const char *virtiofsd_ready = "Waiting for vhost-user socket connection";
// The device's id, and where QEMU keeps its virtio state.
constexpr const char *device_id = "virtiofs";
constexpr const char *device_path = "/machine/peripheral/virtiofs/virtio-backend";

// A value in virtiofsd's "-o key=value,...": a comma or backslash escaped.
std::string fuse_option_value(const std::string &value)
{
	std::string escaped;
	for (const char c : value) {
		if (c == ',' || c == '\\')
			escaped += '\\';
		escaped += c;
	}
	return escaped;
}

// Asks until the predicate holds of the reply; false once the client fails
// or the deadline has passed.
template <typename predicate>
bool poll_reply(qmp_client &qmp, const std::string &name, const nlohmann::json &arguments,
                clock_type::time_point deadline, predicate holds)
{
	bool failed = false;
	const bool held = poll_until(deadline, [&] {
		const std::optional<nlohmann::json> said = qmp.command(name, arguments);
		failed = !said;
		return failed || holds(*said);
	});
	return held && !failed;
}

// Whether a user namespace of ours, where we are root, may make the
// namespaces that virtiofsd keeps itself in: asked of a child, as some
// machines allow the one and refuse the others.
bool user_namespace_may_sandbox()
{
	const uid_t uid = getuid();
	const gid_t gid = getgid();
	const pid_t pid = fork();
	if (pid == 0)
		_exit(unshare(CLONE_NEWUSER) == 0 && map_one_id(0, uid, 0, gid) &&
		              unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) == 0
		          ? 0
		          : 1);
	int status = 0;
	if (pid > 0)
		wait_child(pid, &status);
	return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The socket that QEMU reaches virtiofsd on, made and listened on here:
// virtiofsd would make its own beside a lock file in /run, which only
// root may write.
int listen_at(const std::string &path, std::string &reason)
{
	struct sockaddr_un address {};
	address.sun_family = AF_UNIX;
	if (path.size() >= sizeof address.sun_path) {
		reason = "the virtiofs socket " + path + ": too long a path";
		return -1;
	}
	path.copy(address.sun_path, sizeof address.sun_path - 1);
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0 ||
	    bind(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) != 0 ||
	    listen(fd, 1) != 0) {
		reason = "the virtiofs socket " + path + ": " + error_text(errno);
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

// virtiofsd on dir, serving the socket that is its standard input.
std::vector<std::string> virtiofsd_argv(const std::string &dir)
{
	std::vector<std::string> argv = {virtiofsd, "--fd=0", "-o",
	                                 "source=" + fuse_option_value(dir), "-o", "cache=none",
	                                 // Not raised: a user may not, and one share wants few.
	                                 "--rlimit-nofile=0"};
	if (geteuid() != 0)
		argv.insert(argv.begin(), {find_program("unshare"), "--map-root-user", "--"});
	return argv;
}

}  // namespace

bool can_serve_virtiofs()
{
	return access(virtiofsd, X_OK) == 0 &&
	       (geteuid() == 0 ||
	        (!find_program("unshare").empty() && user_namespace_may_sandbox()));
}

pid_t start_virtiofsd(const std::string &socket, const std::string &dir, const std::string &log,
                      std::string &reason)
{
	unlink(socket.c_str());
	if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
		reason = "making the share " + dir + ": " + error_text(errno);
		return -1;
	}
	const int listener = listen_at(socket, reason);
	if (listener < 0)
		return -1;
	const std::vector<std::string> argv = virtiofsd_argv(dir);
	const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	const pid_t pid = log_fd < 0 ? -1 : spawn(argv[0], argv, log_fd, SIGKILL, false, listener);
	const int started_errno = errno;
	if (log_fd >= 0)
		close(log_fd);
	close(listener);
	if (pid < 0) {
		reason = "starting " + argv[0] + ": " + error_text(started_errno);
		return -1;
	}
	int status = 0;
	bool ended = false;
	std::string said;
	const bool ready = poll_until(virtiofsd_start_limit, [&] {
		ended = waitpid(pid, &status, WNOHANG) == pid;
		read_file(log, said);
		return ended || said.find(virtiofsd_ready) != std::string::npos;
	});
	if (ready && !ended)
		return pid;
	if (ended) {
		reason = std::string(virtiofsd) + " " + describe_status(status) +
		         (last_line(said).empty() ? "" : ": " + last_line(said));
		return -1;
	}
	end_process(pid, milliseconds(1000));
	reason = std::string(virtiofsd) + " was not ready in " +
	         std::to_string(virtiofsd_start_limit.count() / 1000) + " s";
	return -1;
}

virtiofs_plug::virtiofs_plug(const std::string &qmp_socket, milliseconds limit)
    : limit_(limit), deadline_(clock_type::now() + limit), qmp_(qmp_socket, deadline_)
{
}

std::string virtiofs_plug::add(const std::string &socket)
{
	qmp_client &qmp = qmp_;
	// A guest that starts as saved takes devices once it runs.
	if (!poll_reply(qmp, "query-status", nullptr, deadline_, [](const nlohmann::json &status) {
		    return status.value("status", "") == "running";
	    }))
		return "plugging in the virtiofs share: " +
		       (qmp.reason().empty() ? "the guest was not running" : qmp.reason());
	qmp.command("chardev-add", {{"id", device_id},
	                            {"backend",
	                             {{"type", "socket"},
	                              {"data",
	                               {{"addr", {{"type", "unix"}, {"data", {{"path", socket}}}}},
	                                {"server", false}}}}}});
	qmp.command("device_add", {{"driver", "vhost-user-fs-pci"},
	                           {"id", device_id},
	                           {"chardev", device_id},
	                           {"tag", share_tags::virtiofs}});
	return qmp.reason().empty() ? "" : "plugging in the virtiofs share: " + qmp.reason();
}

std::string virtiofs_plug::taken()
{
	qmp_client &qmp = qmp_;
	// The share is the rows' once the guest's driver says it is ready,
	// "DRIVER_OK: ...".
	const bool taken = poll_reply(
	    qmp, "x-query-virtio-status", {{"path", device_path}}, deadline_,
	    [](const nlohmann::json &status) {
		    const nlohmann::json statuses = status.value("status", nlohmann::json::object())
		                                        .value("statuses", nlohmann::json::array());
		    return std::any_of(
		        statuses.begin(), statuses.end(), [](const nlohmann::json &s) {
			        return s.is_string() && s.get<std::string>().rfind(
			                                    "VIRTIO_CONFIG_S_DRIVER_OK", 0) == 0;
		        });
	    });
	if (!qmp.reason().empty())
		return "plugging in the virtiofs share: " + qmp.reason();
	return taken ? ""
	             : "the guest's driver did not take the virtiofs share in " +
	                   std::to_string(limit_.count() / 1000) + " s";
}

}  // namespace probe_lab
