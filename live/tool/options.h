/* SPDX-License-Identifier: BSD-2-Clause */
// outbound_live's command line: the options a run takes, the table that
// declares each once, the parser and its result, and the exit statuses
// (--help and the manual page print what each means, from `exit_rows` in
// options.cc).
#ifndef LIVE_TOOL_OPTIONS_H
#define LIVE_TOOL_OPTIONS_H

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "live/module/live_module.h"
#include "live/outnet/outside_network_live.h"

constexpr int exit_clean = 0;
constexpr int exit_contract = 1;
constexpr int exit_usage = 2;
constexpr int exit_cannot = 3;

// How the servers are asked (-m): over UDP with TCP when a reply is
// truncated, over TCP only, or every server over TLS.
enum class tool_mode { udp, tcp, dot };

// An exit status and what it means, each said once, in `exit_rows`; a
// meaning may hold line breaks for --help, each followed by its indent.
struct exit_row {
    int status;
    const char* meaning;
};
struct exit_list {
    const exit_row* first;
    const exit_row* last;
    const exit_row* begin() const { return first; }
    const exit_row* end() const { return last; }
};
exit_list exit_table();

// dnsperf's letters whose meaning this program has no option for, or
// another letter for: each is a usage error pointing at what does the
// job here (`refused_letters` in options.cc; --help and the page list
// them).
struct refused_letter {
    char letter;
    const char* dnsperf; // what it is to dnsperf
    const char* here;    // what to give here
};
struct refused_list {
    const refused_letter* first;
    const refused_letter* last;
    const refused_letter* begin() const { return first; }
    const refused_letter* end() const { return last; }
};
refused_list refused_table();

// The options as parse() leaves them; `run` is what the resolver module
// reads.
struct tool_options {
    live_options run;
    std::uint64_t timeout_ms = 500;
    std::uint64_t per_query = 0;   // 0: every server
    std::uint64_t duration_ms = 0; // 0: no cut-off
    std::uint64_t limit_ms = 0;    // -l: sending stops then; 0: no time limit
    std::uint64_t interval_ms = 0; // 0: no progress lines
    bool progress_stdout = false;  // -S: the progress lines on stdout, not stderr
    std::uint64_t threads = 1;
    udp_sockets udp_mode = udp_sockets::renewed;
    tool_mode mode = tool_mode::udp;
    bool dnssec_ok = false;
    std::uint64_t port = 0;          // -p: of the servers given without one; 0: the mode's
    std::vector<std::size_t> bare;   // the run.servers given without a port
    std::uint64_t runs = 0;          // -n: passes over the names; 0: not given
    std::uint64_t lost_after_ms = 0; // -t, in ms: 0 not given
    bool queries_given = false;
    bool timeout_ms_given = false;
    bool give_up_given = false;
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

// The options, each one row of a table that the parser, --help and the
// JSON report's settings read, and the option tests walk. A number is
// taken into `number`, in range min .. max (seconds in milliseconds); any
// other argument is handed to `take`, as is nullptr for an option without
// one (--help and --version, which have no `take`, end the parse).
enum class arg_kind { none, number, seconds, text };

// A setting in the JSON report: its name and its value from a run's
// options, those the parse left (after defaults that follow from others,
// such as --servers-per-query's).
using json_value_fn = nlohmann::ordered_json (*)(const tool_options&);
struct json_setting {
    const char* name; // nullptr: none
    json_value_fn value;
};
struct json_settings {
    json_setting of[2]; // in the report's order (--server's lists the --dot servers too)
};

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields as --help reads them
struct option_row {
    const char* name;
    char short_name; // 0: none
    const char* arg; // the argument's name in --help
    arg_kind kind;
    std::uint64_t min;
    std::uint64_t max;
    std::uint64_t* (*number)(tool_options&);
    void (*take)(tool_options&, const char*);
    const char* default_text; // when the default is not the field's value
    const char* what;
    const char* example; // an argument it takes, for the tests (a number's: its range's ends)
    json_settings json;
};

struct option_list {
    const option_row* first;
    const option_row* last;
    const option_row* begin() const { return first; }
    const option_row* end() const { return last; }
};
option_list option_table();

// A row's range as --help and the manual page give it ("1 to 65536",
// "seconds, 0.001 to 86400"; "" for a text or no argument), and its
// default ("" for no argument).
std::string option_range(const option_row& r);
std::string option_default(const option_row& r);

// The JSON report's "settings": each row's settings, in the table's order.
nlohmann::ordered_json settings_json(const tool_options& o);

// What a command line asks for: a run with its options, or the program's
// end with an exit status and what to print first.
enum class parse_end {
    run,     // `opt` holds the run's options
    help,    // `text` is --help's, for standard output
    version, // `text` is --version's, for standard output
    usage,   // a bad command line: `text` is the one line for standard error
};
struct parse_result {
    parse_end end = parse_end::run;
    int status = exit_clean; // when `end` is not run: exit_clean, or exit_usage
    std::string text;        // ends with a newline, or is empty for a run
    tool_options opt;
};

// Reads and checks the command line (getopt's, from the start each call).
// Prints nothing and never ends the program: the caller prints `text` and
// exits with `status` unless the result is a run. Reads a --names file and
// a --tls-ca file, and tries a temporary file beside a --json one.
parse_result parse(int argc, char** argv);

// What --help and --version print.
std::string help_text();
std::string version_text();

#endif
