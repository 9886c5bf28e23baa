// SPDX-License-Identifier: ISC
// QEMU's machine protocol, one command at a time: a line of JSON out, lines
// in until its reply.

#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "system.h"

namespace probe_lab {

class qmp_client {
public:
	// Connected once QEMU has made the socket and said hello, or with
	// reason() saying why not at the deadline.
	qmp_client(const std::string &socket_path, clock_type::time_point deadline);
	qmp_client(const qmp_client &) = delete;
	qmp_client &operator=(const qmp_client &) = delete;
	~qmp_client();

	const std::string &reason() const { return reason_; }

	// Its reply's "return", or nothing, with reason() saying why.
	std::optional<nlohmann::json> command(const std::string &name,
	                                      const nlohmann::json &arguments = nullptr);

private:
	std::optional<nlohmann::json> read_reply(const std::string &key);

	int fd_ = -1;
	std::string buffer_;
	std::string reason_;
	clock_type::time_point deadline_;
};

}  // namespace probe_lab
