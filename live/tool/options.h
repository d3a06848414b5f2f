/* SPDX-License-Identifier: BSD-2-Clause */
// outbound_live's command line: the options as parsed, the parser and the
// exit statuses that --help states.
#ifndef LIVE_TOOL_OPTIONS_H
#define LIVE_TOOL_OPTIONS_H

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "live/module/live_module.h"
#include "live/outnet/outside_network_live.h"

constexpr int exit_clean = 0;
constexpr int exit_contract = 1;
constexpr int exit_usage = 2;
constexpr int exit_cannot = 3;

struct tool_options {
    live_options run;
    std::uint64_t timeout_ms = 500;
    std::uint64_t per_query = 0;   // 0: every server
    std::uint64_t duration_ms = 0; // 0: no time limit
    std::uint64_t interval_ms = 0; // 0: no progress lines
    std::uint64_t threads = 1;
    udp_sockets udp_mode = udp_sockets::renewed;
    bool queries_given = false;
    std::string json_path;  // empty: no JSON report
    std::string names_path; // empty: the built-in names
    // DNS over TLS: the --dot servers (also in run.servers), each with its
    // own name or "" (then --tls-name's), and the one client context.
    std::vector<std::pair<sockaddr_storage, std::string>> dot;
    std::string tls_ca;
    std::string tls_name;
    std::string tls_pin;
    std::shared_ptr<tls_client> tls;
};

// Flushes standard output: false if anything written to it was lost
// (errno says why), as into a full disk or a pipe whose reader is gone.
bool stdout_written();

// The command line read and checked; --help and --version print and end
// the program, and so does a bad command line (one line on standard
// error, exit status 2).
tool_options parse(int argc, char** argv);

#endif
