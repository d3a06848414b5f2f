// SPDX-License-Identifier: BSD-2-Clause
// outbound_live's command line. Each option is one row of `option_rows`,
// each exit status one row of `exit_rows`; the parser, --help and the JSON
// report's settings read them. A bad command line is a usage_fault thrown
// where it is found and caught in parse(), which returns it as a result.
#include "live/tool/options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <ares.h>
#include <nlohmann/json.hpp>
#include <uv.h>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_name.h"
#include "live/outnet/sockaddr_parts.h"
#include "live/tool/live_summary.h"
#include "services/outbound_list.h"

namespace {

using json = nlohmann::ordered_json;

// The exit statuses, each said once: --help and the manual page print
// this table.
const exit_row exit_rows[] = {
    {exit_clean, "a clean run, one ended by --duration or -l among them"},
    {exit_contract, "a broken contract (left open, a withdrawn waiter called back,\n"
                    "       stop calls not matching withdrawals); wins over 3, 130, 143"},
    {exit_usage, "a bad command line"},
    {exit_cannot, "could not do its job (no event loop or c-ares, out of\n"
                  "       descriptors, buffers, memory or local ports, its output or\n"
                  "       --json FILE not written); wins over 130, 143"},
    {128 + SIGINT, "SIGINT: summary printed, then death by that signal"},
    {128 + SIGTERM, "SIGTERM: the same"},
};

// What makes a command line bad, as the one line to print without the
// program's name; parse() catches it.
struct usage_fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// printf-style formatting into a string, so that the compiler checks
// every call's arguments against its format.
__attribute__((format(printf, 1, 0))) std::string format_v(const char* fmt, va_list ap)
{
    // The first vsnprintf uses up `ap`, so the second needs its own copy, taken before either
    // runs. The first call, given no buffer, only measures.
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    // One more than n, for the terminating NUL that vsnprintf writes and does not count. When n is
    // 0 or negative (a formatting error), the vector is a single NUL and the result is an empty
    // string.
    std::vector<char> text(n > 0 ? static_cast<std::size_t>(n) + 1 : 1, '\0');
    if (n > 0)
        (void)std::vsnprintf(text.data(), text.size(), fmt, again);
    va_end(again);
    return text.data();
}

// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void append(std::string* to, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    *to += format_v(fmt, ap);
    va_end(ap);
}

// The command line is bad: the one line saying why, and exit status 2.
// NOLINTNEXTLINE(cert-dcl50-cpp)
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string line = format_v(fmt, ap);
    // Ended before the throw, since nothing after the throw in this function runs. The text
    // already lives in `line` by then, and usage_fault carries it to parse(), which adds the
    // program's name and the newline.
    va_end(ap);
    throw usage_fault(line);
}

// A decimal number in min to max, or a usage error naming the option. strtoull by itself would
// take " 5", "+5" and "-1" (the last wrapped to a huge value), so the first character must be a
// digit, and `end` must reach the NUL, which refuses "5x". ERANGE has to be tested apart from the
// range: an overflow returns the largest value, which --seed, with its maximum of UINT64_MAX,
// would otherwise accept.
std::uint64_t parse_number(const char* opt, const char* text, std::uint64_t min, std::uint64_t max)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || v < min || v > max)
        usage_error("--%s: '%s' is not a whole number in range %" PRIu64 " to %" PRIu64, opt, text,
                    min, max);
    return v;
}

// Seconds with at most three decimals, as milliseconds.
std::uint64_t parse_seconds(const char* opt, const char* text, std::uint64_t min_ms,
                            std::uint64_t max_ms)
{
    const std::string t = text;
    // With no dot this is npos, and substr(0, npos) is then the whole text, so "5" and "5.25" both
    // give their whole part here.
    const std::size_t dot = t.find('.');
    const std::string whole = t.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
    // The form is settled before anything is converted: "5." and ".5" are refused, as are a second
    // dot, a sign or a blank. At most nine digits before the dot keep the product below 10^12, so
    // neither strtoull nor the multiplication can overflow.
    const bool digits = !whole.empty() && whole.size() <= 9 &&
                        t.find_first_not_of("0123456789.") == std::string::npos &&
                        frac.find('.') == std::string::npos && frac.size() <= 3 &&
                        (dot == std::string::npos || !frac.empty());
    std::uint64_t ms = 0;
    if (digits) {
        // Padded on the right to three digits, so that the fraction reads as milliseconds: "1.5"
        // gives "500" and 1500 ms, "0.05" gives "050" and 50 ms, and no fraction gives "000".
        frac.resize(3, '0');
        ms = std::strtoull(whole.c_str(), nullptr, 10) * 1000 +
             std::strtoull(frac.c_str(), nullptr, 10);
    }
    // ms is still 0 when the form was bad, so `digits` has to be tested as well as the range. The
    // message prints the minimum with three decimals (1 ms as 0.001) and the maximum in whole
    // seconds, so a row's maximum should be a multiple of 1000.
    if (!digits || ms < min_ms || ms > max_ms)
        usage_error("--%s: '%s' is not a number of seconds in range %" PRIu64 ".%03" PRIu64
                    " to %" PRIu64,
                    opt, text, min_ms / 1000, min_ms % 1000, max_ms / 1000);
    return ms;
}

// ::1, or an address of 127.0.0.0/8 (its first octet 127).
bool is_loopback(const sockaddr_storage& ss)
{
    const sockaddr_parts parts = sockaddr_parts_of(reinterpret_cast<const sockaddr*>(&ss));
    if (parts.family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(static_cast<const in6_addr*>(parts.address));
    // The address is in network byte order, so its first byte in memory is the first octet
    // whatever the host's byte order. Every family but AF_INET6 ends up here; parse_server passes
    // only what libuv's two literal parsers filled in.
    return static_cast<const unsigned char*>(parts.address)[0] == 127;
}

// 127.255.255.255: loopback's broadcast address, which no server has
// (connect refuses it with EACCES).
bool is_loopback_broadcast(const sockaddr_storage& ss)
{
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return ss.ss_family == AF_INET && ntohl(a->sin_addr.s_addr) == 0x7fffffffU;
}

// "127.0.0.1:5300" or "[::1]:5300"; with `bare`, also a bare address
// ("127.0.0.1", "::1", "[::1]"), whose port is left 0 for the caller.
sockaddr_storage parse_server(const char* text, const char* opt = "server", bool bare = false)
{
    // Zeroed, so that the fields the libuv calls leave alone have a known value.
    sockaddr_storage ss{};
    const std::string s = text;
    const char* form = bare ? "is not ADDR, ADDR:PORT or [ADDR6]:PORT"
                            : "is not ADDR:PORT or "
                              "[ADDR6]:PORT";
    std::string host;
    std::string port;
    unsigned char address[sizeof(in6_addr)];
    // The text between the brackets when the whole argument is bracketed: "[::1]" gives "::1". It
    // stays empty for "[::1]:5300", which does not end in ']', and for "[]", which the size test
    // keeps out.
    const std::string inner =
        s.size() > 2 && s.front() == '[' && s.back() == ']' ? s.substr(1, s.size() - 2) : "";
    bool v6 = !s.empty() && s[0] == '[';
    bool no_port = false;
    // The bare forms are tried before any split at a colon: "::1" has colons of its own and would
    // be refused below as an ADDR:PORT with too many of them.
    if (bare && inet_pton(AF_INET, text, address) == 1) {
        host = s;
        no_port = true;
    } else if (bare && (inet_pton(AF_INET6, text, address) == 1 ||
                        (!inner.empty() && inet_pton(AF_INET6, inner.c_str(), address) == 1))) {
        // Reads v6 while it still means "starts with a bracket"; the next line makes it mean "is
        // an IPv6 address". Swapping the two would take `inner` for an unbracketed "::1", where it
        // is empty.
        host = v6 ? inner : s;
        v6 = true;
        no_port = true;
    } else if (v6) {
        // For "[::1]:5300" the closing bracket is at 4, so the host is the 3 characters from 1 and
        // the port starts at 6. The bound on close + 1 comes first in the test, so that s[close +
        // 1] is read only where it exists.
        const std::size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
            usage_error("--%s: '%s' %s", opt, text, form);
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
    } else {
        // Exactly one colon is allowed, which is so when the first and the last are the same one.
        // An IPv6 address without brackets, such as "::1:5300", is refused here, as nobody could
        // tell where its port starts.
        const std::size_t colon = s.rfind(':');
        if (colon == std::string::npos || s.find(':') != colon)
            usage_error("--%s: '%s' %s", opt, text, form);
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
    }
    unsigned long p = 0; // a bare address's: the caller's
    if (!no_port) {
        char* end = nullptr;
        errno = 0;
        p = std::strtoul(port.c_str(), &end, 10);
        // The digit test refuses the blanks and signs that strtoul skips. An overflow needs no
        // test of its own, because strtoul then returns its largest value, which is over 65535.
        // Port 0 is refused too, so a port of 0 in the result can only mean a bare address; the
        // --server row relies on that.
        if (port.empty() || port[0] < '0' || port[0] > '9' || *end != '\0' || p == 0 || p > 65535)
            usage_error("--%s: '%s' has no port from 1 to 65535", opt, text);
    }
    // libuv reads the literal and fills in family, address and port, the port in network order. It
    // resolves no names, so "localhost:53" fails here.
    const int rc =
        v6 ? uv_ip6_addr(host.c_str(), static_cast<int>(p), reinterpret_cast<sockaddr_in6*>(&ss))
           : uv_ip4_addr(host.c_str(), static_cast<int>(p), reinterpret_cast<sockaddr_in*>(&ss));
    if (rc != 0 || host.empty())
        usage_error("--%s: '%s' is not an IPv4 or bracketed IPv6 literal", opt, text);
    // Tested on the parsed address and not on its text, so that every spelling of it meets the
    // same rule. All servers of the command line, --server's and --dot's, pass through this
    // function.
    if (!is_loopback(ss))
        usage_error("--%s: '%s' is not a loopback address (127.0.0.0/8, ::1): this program "
                    "sends load",
                    opt, text);
    if (is_loopback_broadcast(ss))
        usage_error("--%s: '%s' is the loopback broadcast address, not a server", opt, text);
    return ss;
}

// Sets the port of a server parsed without one.
void set_port(sockaddr_storage* ss, std::uint64_t port)
{
    // The value comes from --port, whose row limits it to 1 to 65535, or is 53 or 853, so the
    // narrowing to 16 bits loses nothing.
    const auto p = htons(static_cast<std::uint16_t>(port));
    if (ss->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(ss)->sin6_port = p;
    else
        reinterpret_cast<sockaddr_in*>(ss)->sin_port = p;
}

// The longest host name as text, without its final dot (RFC 1035, 2.3.4:
// 255 octets on the wire).
constexpr std::size_t host_name_max = 253;

// What keeps `name` from being a --dot server's authentication name, or
// "": it is an IPv4 address (dotted quad) or an IPv6 address, or a host
// name: at most 253 octets without one optional final dot, labels of 1 to
// 63 letters, digits and hyphens, no hyphen first or last, the last label
// not all digits (an IPv4 address mistyped; RFC 1123, 2.1).
std::string host_name_fault(const std::string& name)
{
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, name.c_str(), address) == 1 ||
        inet_pton(AF_INET6, name.c_str(), address) == 1)
        return "";
    std::string n = name;
    // One final dot only. For "a.." a dot remains after this, and the loop below finds the empty
    // label behind it.
    if (!n.empty() && n.back() == '.')
        n.pop_back();
    if (n.empty())
        return "no label";
    if (n.size() > host_name_max)
        return std::to_string(n.size()) + " octets, over " + std::to_string(host_name_max);
    if (n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
        std::string::npos)
        return "an octet other than a letter, a digit, '-' or '.'";
    std::size_t last = 0;
    // Goes on while at equals n.size(), not only below it, so that a dot at the very end yields an
    // empty label instead of passing unseen. For "a.b": the label from 0 to 1, then the one from 2
    // to 3, then at is 4 and the loop ends with last at 2.
    for (std::size_t at = 0; at <= n.size();) {
        const std::size_t dot = std::min(n.find('.', at), n.size());
        // Has to come before the hyphen test, which reads n[at] and n[dot - 1] as the label's
        // first and last octets; an empty label has neither.
        if (dot == at)
            return "an empty label";
        if (dot - at > dns_max_label)
            return "a label of " + std::to_string(dot - at) + " octets, over " +
                   std::to_string(dns_max_label);
        if (n[at] == '-' || n[dot - 1] == '-')
            return "a label that starts or ends with '-'";
        last = at;
        at = dot + 1;
    }
    if (n.find_first_not_of("0123456789", last) == std::string::npos)
        return "a last label of digits only, which only an IPv4 address has";
    return "";
}

// A usage error unless `name` is a host name or an IP address; `where`
// leads the line.
void check_tls_name(const std::string& where, const std::string& name)
{
    // The fault is a phrase and not a whole message, so that --dot and --tls-name can share the
    // rule, each putting its own `where` in front.
    const std::string fault = host_name_fault(name);
    if (!fault.empty())
        usage_error("%s'%s' is not a host name or an IP address: %s", where.c_str(), name.c_str(),
                    fault.c_str());
}

// True if `pin` is the base64 of 32 octets (a SHA-256) as the TLS layer
// writes the server's to compare: 43 characters of the RFC 4648 alphabet,
// the last holding 4 bits and 2 clear, then one '='.
bool is_sha256_base64(const std::string& pin)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr std::size_t chars = 43;
    if (pin.size() != chars + 1 || pin[chars] != '=')
        return false;
    for (std::size_t i = 0; i < chars; ++i) {
        const std::size_t value = alphabet.find(pin[i]);
        // 32 octets are 256 bits: 42 characters carry 252 of them and the 43rd the last 4, so its
        // two low bits must be clear. 'U', value 20, may stand there; 'V', value 21, may not. Such
        // a pin could not equal the text it is compared with, so it is refused here and not left
        // to fail at connection time.
        if (value == std::string::npos || (i == chars - 1 && value % 4 != 0))
            return false;
    }
    return true;
}

// An authentication name as the certificate check compares it: an IP
// address in its one text form, a host name in lower case without its
// final dot.
std::string tls_name_key(const std::string& name)
{
    unsigned char address[sizeof(in6_addr)];
    char text[INET6_ADDRSTRLEN];
    // Read and written back, so that different spellings of one address compare equal:
    // "0:0:0:0:0:0:0:1" becomes "::1". A name that is neither kind of address falls through, and
    // "DNS.Test." becomes "dns.test".
    for (const int family : {AF_INET, AF_INET6})
        if (inet_pton(family, name.c_str(), address) == 1 &&
            inet_ntop(family, address, text, sizeof text) != nullptr)
            return text;
    std::string key = name;
    if (!key.empty() && key.back() == '.')
        key.pop_back();
    std::transform(key.begin(), key.end(), key.begin(), [](char c) { return dns_lower(c); });
    return key;
}

// One server is asked one way: a --dot address given again with another
// name, or as a --server too, is a usage error (the component keeps one
// name a server and asks a --dot server over TLS only). Given again with
// the same name, it is two of the servers a query state may ask, as a
// --server given twice is.
void check_dot_once(const tool_options& o)
{
    // The name a server will be checked for: its own after '#', or else --tls-name's. Using the
    // effective name makes "--dot A --dot A#dns.test --tls-name dns.test" no conflict. The caller
    // has by now refused a server that has neither.
    const auto name_of = [&o](std::size_t i) {
        return o.dot[i].second.empty() ? o.tls_name : o.dot[i].second;
    };
    for (std::size_t i = 0; i < o.dot.size(); ++i) {
        // Servers are compared by the text outnet_server_name gives them, not by the bytes of
        // their sockaddr_storage.
        const std::string server =
            outnet_server_name(reinterpret_cast<const sockaddr*>(&o.dot[i].first));
        std::size_t as_dot = 0;
        for (std::size_t j = 0; j < o.dot.size(); ++j) {
            if (outnet_server_name(reinterpret_cast<const sockaddr*>(&o.dot[j].first)) != server)
                continue;
            ++as_dot;
            // j < i takes each pair once and puts the earlier name first in the message. The count
            // above still runs over the whole list, the server itself included, so as_dot is at
            // least 1.
            if (j < i && tls_name_key(name_of(j)) != tls_name_key(name_of(i)))
                usage_error("--dot: %s is given twice with different names, '%s' and '%s'",
                            server.c_str(), name_of(j).c_str(), name_of(i).c_str());
        }
        // parse_dot puts its server in run.servers as well as in o.dot, so a surplus here shows a
        // --server with the same address. "--dot A --dot A" gives 2 against 2 and passes; "--dot A
        // -s A" gives 2 against 1 and is refused.
        const auto given = static_cast<std::size_t>(
            std::count_if(o.run.servers.begin(), o.run.servers.end(), [&server](const auto& ss) {
                return outnet_server_name(reinterpret_cast<const sockaddr*>(&ss)) == server;
            }));
        if (given > as_dot)
            usage_error("--dot: %s is also a --server: a DNS over TLS server is asked over TLS "
                        "only",
                        server.c_str());
    }
}

// "ADDR:PORT" or "ADDR:PORT#NAME": a DNS over TLS server and its own
// authentication name, if it gives one.
void parse_dot(tool_options& o, const char* text)
{
    const std::string t = text;
    // Split at the first '#', before the address is parsed, since parse_server knows nothing of
    // names. An empty name after '#' is refused, because an empty string in o.dot means that none
    // was given.
    const std::size_t hash = t.find('#');
    const std::string addr = t.substr(0, hash);
    const std::string name = hash == std::string::npos ? "" : t.substr(hash + 1);
    if (hash != std::string::npos && name.empty())
        usage_error("--dot: '%s' has an empty name after '#'", text);
    if (!name.empty())
        check_tls_name("--dot: '" + t + "': ", name);
    // Without `bare`, so a --dot server must state its port; --port reaches only the servers
    // listed in o.bare.
    const sockaddr_storage ss = parse_server(addr.c_str(), "dot");
    o.run.servers.push_back(ss);
    o.dot.emplace_back(ss, name);
}

// The longest zone as given: room for the longest label put before it
// (a name of the question set) within a name.
constexpr std::size_t zone_max = 200;

// A name by dns_check_name's rule (dns_name.h), relative or absolute, not
// the root, of at most zone_max octets; returned absolute.
std::string parse_zone(const char* text)
{
    std::string z = text;
    // A label that is too long gets a message of its own, with its length; the other faults share
    // the one below.
    const dns_name_check check = dns_check_name(z);
    if (check.fault == dns_name_fault::long_label)
        usage_error("--zone: '%s' has a label of %zu octets, over %zu", text, check.octets,
                    dns_max_label);
    // The length is that of the text as typed. The final dot is added afterwards, so a relative
    // zone of 200 octets is returned with 201.
    if (check.fault != dns_name_fault::none || z.empty() || z == "." || z.size() > zone_max)
        usage_error("--zone: '%s' is not a domain name", text);
    if (z.back() != '.')
        z += '.';
    return z;
}

// One mnemonic and its number. parse_type turns its input to upper case before it compares, so a
// name here must be in upper case to be found, and a type must not be 0, which parse_type returns
// for "no such type".
struct type_row {
    const char* name;
    int type;
};

// The record types by their mnemonics, as IANA's registry of DNS
// parameters lists them.
constexpr type_row type_rows[] = {
    {"A", 1},           {"NS", 2},      {"MD", 3},         {"MF", 4},        {"CNAME", 5},
    {"SOA", 6},         {"MB", 7},      {"MG", 8},         {"MR", 9},        {"NULL", 10},
    {"WKS", 11},        {"PTR", 12},    {"HINFO", 13},     {"MINFO", 14},    {"MX", 15},
    {"TXT", 16},        {"RP", 17},     {"AFSDB", 18},     {"X25", 19},      {"ISDN", 20},
    {"RT", 21},         {"NSAP", 22},   {"NSAP-PTR", 23},  {"SIG", 24},      {"KEY", 25},
    {"PX", 26},         {"GPOS", 27},   {"AAAA", 28},      {"LOC", 29},      {"NXT", 30},
    {"EID", 31},        {"NIMLOC", 32}, {"SRV", 33},       {"ATMA", 34},     {"NAPTR", 35},
    {"KX", 36},         {"CERT", 37},   {"A6", 38},        {"DNAME", 39},    {"SINK", 40},
    {"OPT", 41},        {"APL", 42},    {"DS", 43},        {"SSHFP", 44},    {"IPSECKEY", 45},
    {"RRSIG", 46},      {"NSEC", 47},   {"DNSKEY", 48},    {"DHCID", 49},    {"NSEC3", 50},
    {"NSEC3PARAM", 51}, {"TLSA", 52},   {"SMIMEA", 53},    {"HIP", 55},      {"NINFO", 56},
    {"RKEY", 57},       {"TALINK", 58}, {"CDS", 59},       {"CDNSKEY", 60},  {"OPENPGPKEY", 61},
    {"CSYNC", 62},      {"ZONEMD", 63}, {"SVCB", 64},      {"HTTPS", 65},    {"DSYNC", 66},
    {"SPF", 99},        {"UINFO", 100}, {"UID", 101},      {"GID", 102},     {"UNSPEC", 103},
    {"NID", 104},       {"L32", 105},   {"L64", 106},      {"LP", 107},      {"EUI48", 108},
    {"EUI64", 109},     {"TKEY", 249},  {"TSIG", 250},     {"IXFR", 251},    {"AXFR", 252},
    {"MAILB", 253},     {"MAILA", 254}, {"ANY", 255},      {"URI", 256},     {"CAA", 257},
    {"AVC", 258},       {"DOA", 259},   {"AMTRELAY", 260}, {"RESINFO", 261}, {"WALLET", 262},
    {"TA", 32768},      {"DLV", 32769},
};

// A record type by its mnemonic, or TYPEnnn (1 to 65535, no leading
// zero), in any case; 0 if neither.
int parse_type(std::string t)
{
    // The parameter is an unsigned char because toupper is undefined for negative values other
    // than EOF, and a plain char from a data file may be negative.
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const type_row* row = std::find_if(std::begin(type_rows), std::end(type_rows),
                                       [&t](const type_row& r) { return t == r.name; });
    if (row != std::end(type_rows))
        return row->type;
    // Nine characters leave at most five digits, so the conversion cannot overflow. "type65" gives
    // 65; "TYPE0" and "TYPE065" are refused for their leading zero, and "TYPE70000" by the range
    // test below.
    if (t.size() > 4 && t.size() <= 9 && t.compare(0, 4, "TYPE") == 0 &&
        t.find_first_not_of("0123456789", 4) == std::string::npos && t[4] != '0') {
        const unsigned long v = std::strtoul(t.c_str() + 4, nullptr, 10);
        return v >= 1 && v <= 65535 ? static_cast<int>(v) : 0;
    }
    return 0;
}

// What keeps a data file's line from being a question, or "" if nothing
// does; `q` then holds it. The line is one of dnsperf's: NAME, blanks,
// TYPE. Stricter than dnsperf: no blank before the name, nothing after
// the type.
std::string question_fault(const std::string& line, live_question* q)
{
    // '\r' counts as a blank, so the line ends of a file written with CRLF do not become part of
    // the type. read_names passes only lines with something other than blanks in them, so line[0]
    // exists.
    constexpr const char* blanks = " \t\r";
    if (std::strchr(blanks, line[0]) != nullptr)
        return "a blank before the name (a line is NAME TYPE, from its first column)";
    std::vector<std::string> words;
    for (std::size_t at = 0; at < line.size();) {
        // Skips a run of blanks, then takes the word up to the next one. For "www A\r" the words
        // are "www" and "A"; the search from the '\r' finds nothing more and ends the loop, so
        // blanks at the end add no empty word.
        at = line.find_first_not_of(blanks, at);
        if (at == std::string::npos)
            break;
        const std::size_t end = std::min(line.find_first_of(blanks, at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    if (words.size() == 1)
        return "a name without a TYPE";
    if (words.size() > 2)
        return "a third field after NAME TYPE ('" + words[2] + "')";
    if (dns_check_name(words[0]).fault != dns_name_fault::none)
        return "'" + words[0] + "' is not a domain name";
    // Written before it is known to be good, so `q` holds a question only when the result is "".
    // The caller drops it otherwise.
    q->qtype = parse_type(words[1]);
    if (q->qtype == 0)
        return "'" + words[1] + "' is not a record type (A, aaaa, HTTPS, TYPE65, ...)";
    q->name = words[0];
    return "";
}

// -d FILE (or -d - for standard input): dnsperf's data file, one "NAME
// TYPE" a line; blank lines and comments (a line that starts with ';', or
// '#' after which the rest of the line) skipped. Anything else refused,
// naming the line.
constexpr std::size_t names_max_line = 1024;
// The limit counts questions, not lines. The message in read_names spells it out as "over a
// million names", so the two must change together.
constexpr std::size_t names_max = 1000000;
std::vector<live_question> read_names(const char* path)
{
    const bool in = std::strcmp(path, "-") == 0;
    const char* shown = in ? "standard input" : path;
    std::FILE* f = in ? stdin : std::fopen(path, "r");
    // A null file is reported at once, while errno is still fopen's. `path` and `shown` are the
    // same here, since standard input is never opened.
    if (f == nullptr)
        usage_error("--names: %s: %s", path, std::strerror(errno));
    // Read only: nothing to lose at a close before an error.
    const auto done = [f, in] {
        // Standard input was not opened here, so it is not closed here.
        if (!in)
            (void)std::fclose(f);
    };
    std::vector<live_question> names;
    std::string line;
    std::size_t number = 0;
    int ch = 0;
    // One turn a line. ch survives from the inner loop, so a last line without a newline is still
    // handled, and the turn after it does not start.
    while (ch != EOF) {
        line.clear();
        while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
            // Tested before the character is added: 1024 octets are accepted and the 1025th is
            // refused, so a file with no newline in it cannot fill memory. The message adds 1
            // because `number` counts only finished lines.
            if (line.size() == names_max_line) {
                done();
                usage_error("--names: %s:%zu: a line over %zu octets", shown, number + 1,
                            names_max_line);
            }
            line += static_cast<char>(ch);
        }
        // After a final newline the next read meets EOF at once. That is the end of the file and
        // not another line, so it is neither counted nor parsed.
        if (ch == EOF && line.empty())
            break;
        ++number;
        // '#' cuts the line wherever it stands, even inside a name, before anything else looks at
        // it. ';' makes a comment only in the first column; elsewhere it stays part of a field.
        const std::string body = line.substr(0, line.find('#'));
        if (body.find_first_not_of(" \t\r") == std::string::npos || body[0] == ';')
            continue;
        live_question q;
        // The limit is tested only for a line that would be a question, so comments after the
        // millionth name do no harm. Each fault takes one path out, which closes the file first.
        std::string fault = names.size() == names_max ? "over a million names" : "";
        if (fault.empty())
            fault = question_fault(body, &q);
        if (!fault.empty()) {
            done();
            usage_error("--names: %s:%zu: %s", shown, number, fault.c_str());
        }
        names.push_back(std::move(q));
    }
    // Asked before done(), since f may not be used once it is closed. fgetc returns EOF for an
    // error as well as for the end, and without this a file cut short by an error would pass for a
    // complete one.
    const bool failed = std::ferror(f) != 0;
    done();
    if (failed)
        usage_error("--names: %s: a read failed", shown);
    // Refused because an empty list has a meaning of its own to parse_or_throw: no data file, so
    // the built-in questions.
    if (names.empty())
        usage_error("--names: %s: no names", shown);
    return names;
}

// The JSON values of the rows below: every server, --dot's too, by
// name; seconds from milliseconds, null for none.
json servers_json(const tool_options& o)
{
    // Taken from run.servers, so the order is that of the command line, and a server given twice
    // is listed twice.
    json servers = json::array();
    std::transform(o.run.servers.begin(), o.run.servers.end(), std::back_inserter(servers),
                   [](const sockaddr_storage& ss) {
                       return outnet_server_name(reinterpret_cast<const sockaddr*>(&ss));
                   });
    return servers;
}

// 0 stands for "not given", which no value on the command line can produce, since the seconds rows
// start at 1 ms. 1500 becomes 1.5.
json seconds_or_null(std::uint64_t ms)
{
    return ms == 0 ? json(nullptr) : json(static_cast<double>(ms) / 1000.0);
}

// A row's JSON settings: none, one or two.
constexpr json_settings settings(const char* name, json_value_fn value, const char* name2 = nullptr,
                                 json_value_fn value2 = nullptr)
{
    // A second setting that is not given has a null name, by which settings_json knows to skip it.
    return {{{name, value}, {name2, value2}}};
}
// Value-initialised, so both names are null and the row puts nothing in the report.
constexpr json_settings no_settings{};

// -m MODE.
void parse_mode(tool_options& o, const char* v)
{
    if (std::strcmp(v, "udp") == 0)
        o.mode = tool_mode::udp;
    else if (std::strcmp(v, "tcp") == 0)
        o.mode = tool_mode::tcp;
    else if (std::strcmp(v, "dot") == 0)
        o.mode = tool_mode::dot;
    else if (std::strcmp(v, "doh") == 0)
        usage_error("--mode: 'doh', DNS over HTTPS, is not spoken here (udp, tcp or dot)");
    else
        usage_error("--mode: '%s' is not udp, tcp or dot", v);
}

// The same three words that parse_mode accepts, so that the report gives the mode as it would be
// typed.
const char* mode_name(tool_mode m)
{
    return m == tool_mode::udp ? "udp" : m == tool_mode::tcp ? "tcp" : "dot";
}

// The options, each once, in the order --help lists them. Letters are
// dnsperf's, with its meanings and units, or letters dnsperf does not use.
constexpr option_row
    option_rows[] =
        {
            {"server", 's', "ADDR[:PORT]", arg_kind::text, 0, 0, nullptr,
             [](tool_options& o, const char* v) {
                 // A port of 0 marks a server given without one. Its index is kept, and the port
                 // filled in after the last option, because -p and -m may still follow on the
                 // command line. An index and not a pointer, as the vector may move its elements
                 // when it grows.
                 o.run.servers.push_back(parse_server(v, "server", true));
                 if (sockaddr_parts_of(reinterpret_cast<const sockaddr*>(&o.run.servers.back()))
                         .port == 0)
                     o.bare.push_back(o.run.servers.size() - 1);
             },
             "none", "a DNS server on 127.0.0.0/8 or ::1; one or more", "127.0.0.1",
             settings("servers", servers_json)},
            {"port", 'p', "PORT", arg_kind::number, 1, 65535,
             [](tool_options& o) { return &o.port; }, nullptr, "53, 853 with -m dot",
             "the port of the servers given without one", nullptr, no_settings},
            {"mode", 'm', "MODE", arg_kind::text, 0, 0, nullptr, parse_mode, "udp",
             "one of udp (TCP on TC), tcp (TCP only), dot (all TLS)", "tcp",
             settings("mode", [](const tool_options& o) { return json(mode_name(o.mode)); })},
            {"dot", 0, "ADDR:PORT", arg_kind::text, 0, 0, nullptr, parse_dot, "none",
             "a DNS over TLS server; ADDR:PORT#NAME: its name", "127.0.0.1:853#dns.test",
             no_settings},
            {"tls-ca", 0, "FILE", arg_kind::text, 0, 0, nullptr,
             [](tool_options& o, const char* v) { o.tls_ca = v; }, "none",
             "CA certificates (PEM) the TLS servers must verify to", "ca.pem", no_settings},
            {"tls-name", 0, "NAME", arg_kind::text, 0, 0, nullptr,
             [](tool_options& o, const char* v) {
                 // Checked while the option is read, so that the message can name --tls-name;
                 // afterwards the name is only one of the fallbacks for --dot.
                 check_tls_name("--tls-name: ", v);
                 o.tls_name = v;
             },
             "none", "the name TLS servers without #NAME are checked for", "dns.test", no_settings},
            {"tls-pin", 0, "SHA256", arg_kind::text, 0, 0, nullptr,
             [](tool_options& o, const char* v) {
                 if (!is_sha256_base64(v))
                     usage_error("--tls-pin: '%s' is not the base64 of 32 octets, a SHA-256 (43 of "
                                 "A-Z, a-z, 0-9, '+' and '/', then '=')",
                                 v);
                 o.tls_pin = v;
             },
             "none", "also pin TLS servers' keys: base64 SHA-256 of SPKI",
             "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", no_settings},
            {"names", 'd', "FILE", arg_kind::text, 0, 0, nullptr,
             [](tool_options& o, const char* v) { o.names_path = v; }, "the built-in set",
             "a dnsperf data file (- for stdin): NAME TYPE a line", "names.txt",
             settings(
                 "names_file",
                 [](const tool_options& o) {
                     return o.names_path.empty() ? json(nullptr) : json(o.names_path);
                 },
                 "names", [](const tool_options& o) { return json(o.run.names.size()); })},
            {"runs", 'n', "N", arg_kind::number, 1, 1000000,
             [](tool_options& o) { return &o.runs; }, nullptr, "1 with -d alone",
             "passes over the names at most (-d's, or the set's)", nullptr, no_settings},
            {"queries", 0, "N", arg_kind::number, 1, 100000000,
             [](tool_options& o) {
                 // Returning the place to store the number also records that the option was given.
                 // That cannot be told from the value, since typing the default number looks the
                 // same, and parse_or_throw needs it to choose between -n, a time and one pass.
                 // option_default calls this too, but on a tool_options of its own.
                 o.queries_given = true;
                 return &o.run.queries;
             },
             nullptr, nullptr, "query states to run (unbounded with a time alone)", nullptr,
             settings("queries",
                      [](const tool_options& o) {
                          // Unbounded is a reserved value of the counter, not a number anyone
                          // asked for, so the report shows null for it.
                          return o.run.queries == live_unbounded ? json(nullptr)
                                                                 : json(o.run.queries);
                      })},
            {"time-limit", 'l', "S", arg_kind::seconds, 1, 86400000,
             [](tool_options& o) { return &o.limit_ms; }, nullptr, "none",
             "stop sending after S s; those out get -t to end", nullptr,
             settings("time_limit_s",
                      [](const tool_options& o) { return seconds_or_null(o.limit_ms); })},
            {"duration", 0, "S", arg_kind::seconds, 1, 86400000,
             [](tool_options& o) { return &o.duration_ms; }, nullptr, "none",
             "end after S seconds, cutting off those in flight", nullptr,
             settings("duration_s",
                      [](const tool_options& o) { return seconds_or_null(o.duration_ms); })},
            {"timeout", 't', "S", arg_kind::seconds, 2, 600000,
             [](tool_options& o) { return &o.lost_after_ms; }, nullptr, "--give-up-ms's",
             "a query is lost after S s; --timeout-ms's too", nullptr, no_settings},
            {"timeout-ms", 0, "T", arg_kind::number, 2, 600000,
             [](tool_options& o) {
                 // Recorded so that -t does not overwrite a timeout given here, in whichever order
                 // the two options come.
                 o.timeout_ms_given = true;
                 return &o.timeout_ms;
             },
             nullptr, nullptr, "a serviced query's timeout (UDP: resent at half)", nullptr,
             settings("timeout_ms", [](const tool_options& o) { return json(o.timeout_ms); })},
            {"give-up-ms", 'g', "G", arg_kind::number, 1, 600000,
             [](tool_options& o) {
                 // Recorded because -t sets this same field: with both given, neither could win
                 // without the user knowing, so parse_or_throw refuses the pair.
                 o.give_up_given = true;
                 return &o.run.give_up_ms;
             },
             nullptr, nullptr, "a query state gives up (clear) after G ms", nullptr,
             settings("give_up_ms", [](const tool_options& o) { return json(o.run.give_up_ms); })},
            {"concurrency", 'q', "C", arg_kind::number, 1, 65536,
             [](tool_options& o) { return &o.run.concurrency; }, nullptr, nullptr,
             "query states in flight; C x K at most 1048576", nullptr,
             settings("concurrency",
                      [](const tool_options& o) { return json(o.run.concurrency); })},
            {"servers-per-query", 'k', "K", arg_kind::number, 1, 1024,
             [](tool_options& o) { return &o.per_query; }, nullptr, "every server",
             "servers each query state asks, at most those given", nullptr,
             settings("servers_per_query",
                      [](const tool_options& o) { return json(o.run.per_query); })},
            {"race", 0, nullptr, arg_kind::none, 0, 0, nullptr,
             [](tool_options& o, const char* /*none*/) { o.run.race = true; }, nullptr,
             "ask a query state's servers all at once, not in turn", nullptr,
             settings("race", [](const tool_options& o) { return json(o.run.race); })},
            {"rate", 'Q', "N", arg_kind::number, 1, 10000000,
             [](tool_options& o) { return &o.run.rate; }, nullptr, "no limit",
             "start at most N query states a second", nullptr,
             settings("rate",
                      [](const tool_options& o) {
                          // 0 means no limit. It cannot be typed, as the row's minimum is 1.
                          return o.run.rate == 0 ? json(nullptr) : json(o.run.rate);
                      })},
            {"progress", 'S', "S", arg_kind::seconds, 1, 86400000,
             [](tool_options& o) {
                 // -S and -i share one interval and one choice of stream, so of the two the later
                 // on the command line decides both: "-S 1 -i 5" prints to standard error every 5
                 // seconds.
                 o.progress_stdout = true;
                 return &o.interval_ms;
             },
             nullptr, "none", "a progress line on stdout every S seconds", nullptr, no_settings},
            {"interval", 'i', "S", arg_kind::seconds, 1, 86400000,
             [](tool_options& o) {
                 o.progress_stdout = false;
                 return &o.interval_ms;
             },
             nullptr, "none", "a progress line on stderr every S seconds", nullptr,
             settings("interval_s",
                      [](const tool_options& o) { return seconds_or_null(o.interval_ms); })},
            {"threads", 'T', "N", arg_kind::number, 1, 64,
             [](tool_options& o) { return &o.threads; }, nullptr, nullptr,
             "N loops on N threads; --queries, -q and -Q split", nullptr,
             settings("threads", [](const tool_options& o) { return json(o.threads); })},
            {"dnssec-ok", 'D', nullptr, arg_kind::none, 0, 0, nullptr,
             [](tool_options& o, const char*) { o.dnssec_ok = true; }, nullptr,
             "set DO in each query's OPT record", nullptr,
             settings("dnssec_ok", [](const tool_options& o) { return json(o.dnssec_ok); })},
            {"edns", 'e', nullptr, arg_kind::none, 0, 0, nullptr, [](tool_options&, const char*) {},
             nullptr, "accepted, as dnsperf's -e: EDNS is always on", nullptr, no_settings},
            {"udp-sockets", 0, "MODE", arg_kind::text, 0, 0, nullptr,
             [](tool_options& o, const char* v) {
                 if (std::strcmp(v, "fresh") == 0)
                     o.udp_mode = udp_sockets::fresh;
                 else if (std::strcmp(v, "renewed") == 0)
                     o.udp_mode = udp_sockets::renewed;
                 else
                     usage_error("--udp-sockets: '%s' is neither 'fresh' nor 'renewed'", v);
             },
             "renewed", "fresh: a UDP socket a query; renewed: kept, new port", "fresh",
             no_settings},
            {"json", 'j', "FILE", arg_kind::text, 0, 0, nullptr,
             [](tool_options& o, const char* v) {
                 o.json_path = v;
                 // An empty json_path elsewhere means that no report was asked for, so an empty
                 // name must not be stored as if it were a file.
                 if (o.json_path.empty())
                     usage_error("--json: an empty file name");
             },
             "none", "also write the run as JSON to FILE (-: stdout)", "run.json", no_settings},
            {"zone", 'z', "Z", arg_kind::text, 0, 0, nullptr,
             [](tool_options& o, const char* v) { o.run.zone = parse_zone(v); }, nullptr,
             "the zone the built-in names are under", "example.test",
             settings("zone", [](const tool_options& o) { return json(o.run.zone); })},
            {"big-share", 0, "P", arg_kind::number, 0, 100,
             [](tool_options& o) { return &o.run.big_share; }, nullptr, nullptr,
             "percent asking a big name (answers need TCP)", nullptr,
             settings("big_share", [](const tool_options& o) { return json(o.run.big_share); })},
            {"seed", 0, "S", arg_kind::number, 0, UINT64_MAX,
             [](tool_options& o) { return &o.run.seed; }, nullptr, nullptr,
             "seed of the names, types and servers drawn", nullptr,
             settings("seed", [](const tool_options& o) { return json(o.run.seed); })},
            {"version", 'V', nullptr, arg_kind::none, 0, 0, nullptr, nullptr, nullptr,
             "versions of this program and its libraries", nullptr, no_settings},
            {"help", 'h', nullptr, arg_kind::none, 0, 0, nullptr, nullptr, nullptr,
             "print this help", nullptr, no_settings},
};

// These letters must not be in option_rows as well: parse_or_throw looks here first, so the option
// would be refused. They are given to getopt as taking no argument, so "-c 5" is refused at the
// letter, before the 5 is looked at.
constexpr refused_letter refused_letters[] = {
    {'c', "clients", "-T N threads, -q N in flight"},
    {'b', "socket buffer", "sockets keep the kernel's sizes"},
    {'f', "address family", "the address says it (-s 127.0.0.1, -s ::1)"},
};

} // namespace

// The range as the help and the manual page print it, or "" for a kind that has none. The fraction
// of a seconds minimum is padded to three digits: 1 to 86400000 ms is "seconds, 0.001 to 86400".
// The maximum is printed without a fraction, so it has to be whole seconds.
std::string option_range(const option_row& r)
{
    if (r.kind == arg_kind::number)
        return std::to_string(r.min) + " to " + std::to_string(r.max);
    if (r.kind == arg_kind::seconds)
        return "seconds, " + std::to_string(r.min / 1000) + "." +
               std::string(3 - std::to_string(r.min % 1000).size(), '0') +
               std::to_string(r.min % 1000) + " to " + std::to_string(r.max / 1000);
    return "";
}

// The default as text. A row's own default_text wins; otherwise the row's accessor is pointed at a
// newly made tool_options and the number read back, so the help follows the struct's initial
// values and cannot drift from them. zone is the one text option without a default_text and is
// looked up by name; another such row would print an empty default.
std::string option_default(const option_row& r)
{
    if (r.default_text != nullptr)
        return r.default_text;
    tool_options o;
    if (r.number != nullptr)
        return std::to_string(*r.number(o));
    if (std::strcmp(r.name, "zone") == 0)
        return o.run.zone;
    return "";
}

std::string help_text()
{
    // Each line within 80 columns: the option in 26, then what it does;
    // its range and default below, under the text.
    constexpr int left = 26;
    std::string out =
        "usage: outbound_live -s ADDR[:PORT] [-s ADDR[:PORT] ...] [OPTION ...]\n"
        "Sends DNS load to servers on loopback through the outbound list and reports\n"
        "what came back. The letters are dnsperf's, with its units. Options (a long\n"
        "one also as --name=VALUE; -- ends them):\n";
    for (const option_row& r : option_rows) {
        // Six columns either way, so the long names line up whether or not there is a letter.
        std::string lhs = r.short_name != 0 ? std::string("  -") + r.short_name + ", " : "      ";
        lhs += std::string("--") + r.name;
        if (r.arg != nullptr)
            lhs += std::string(" ") + r.arg;
        // A left part that fills the column gets a line to itself. "  -s, --server ADDR[:PORT]" is
        // exactly 26 characters, so its text goes below; "  -p, --port PORT" is 17 and shares the
        // line.
        if (static_cast<int>(lhs.size()) >= left)
            append(&out, "%s\n%-*s %s\n", lhs.c_str(), left, "", r.what);
        else
            append(&out, "%-*s %s\n", left, lhs.c_str(), r.what);
        const std::string range = option_range(r);
        // An option without an argument has neither a range nor a default to show. For a text
        // option the range is empty and only the default stands in the brackets; for --port it
        // reads "(1 to 65535; default 53, 853 with -m dot)".
        if (r.kind != arg_kind::none)
            append(&out, "%-*s (%s%sdefault %s)\n", left, "", range.c_str(),
                   range.empty() ? "" : "; ", option_default(r).c_str());
    }
    out += "Refused, each with what does its job here:\n";
    for (const refused_letter& l : refused_letters)
        append(&out, "  -%c  dnsperf's %s; here %s\n", l.letter, l.dnsperf, l.here);
    out += "Exit status:\n";
    // Two spaces, four columns for the status and one space make seven, which is the indent the
    // longer meanings in exit_rows carry after their own line breaks. A change of this format
    // needs the same change there.
    for (const exit_row& e : exit_rows)
        append(&out, "  %-4d %s\n", e.status, e.meaning);
    return out;
}

std::string version_text()
{
    std::string out;
    // One line a component. libuv and c-ares are asked for their versions while the program runs,
    // so these are the libraries it is using; the null argument tells ares_version that the
    // numeric form is not wanted.
    append(&out, "outbound_live %s\noutbound_list %s\nlibuv %s\nc-ares %s\n", OUTBOUND_LIVE_VERSION,
           outbound_list_version(), uv_version_string(), ares_version(nullptr));
    return out;
}

namespace {

// The command line read and checked into options, or a usage_fault; for
// --help or --version, `end` says which and nothing after it is read.
tool_options parse_or_throw(int argc, char** argv, parse_end* end)
{
    constexpr std::size_t rows = sizeof option_rows / sizeof option_rows[0];
    // Above every value a char can have, so the number for a row without a letter cannot be
    // mistaken for a letter.
    constexpr int long_only = 256; // getopt's value for row i without a short form: 256 + i
    std::vector<option> longs;
    std::string shorts = "+:"; // stop at the first operand; ':' for a missing argument
    for (std::size_t i = 0; i < rows; ++i) {
        const option_row& r = option_rows[i];
        const int val = r.short_name != 0 ? r.short_name : long_only + static_cast<int>(i);
        // The null flag pointer makes getopt_long return `val` itself, so a long option and its
        // letter come back as the same value and need one lookup.
        longs.push_back(
            {r.name, r.kind == arg_kind::none ? no_argument : required_argument, nullptr, val});
        if (r.short_name != 0)
            shorts += std::string(1, r.short_name) + (r.kind == arg_kind::none ? "" : ":");
    }
    // Made known to getopt so that each comes back as its own letter and gets the message that
    // says what to use here, not the one for an unknown option.
    for (const refused_letter& l : refused_letters)
        shorts += l.letter;
    // getopt_long finds the end of the table by an entry of zeros.
    longs.push_back({nullptr, 0, nullptr, 0});

    tool_options o;
    // Keeps getopt from printing messages of its own; every fault is to leave through usage_error
    // as one line.
    opterr = 0;
    // 0, not 1: getopt starts afresh, forgetting where a call before
    // stopped (in the middle of "-hV", say), not only which argument.
    optind = 0;
    for (;;) {
        // The argument about to be read, noted before the call because getopt may have moved
        // optind past it by the time it reports a fault. An optind of 0 is the fresh start, whose
        // first argument is 1.
        const int at = optind == 0 ? 1 : optind;
        const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (c == -1)
            break;
        if (c == '?' || c == ':') {
            const std::string arg = argv[at];
            // What to call the option in the message: a long one without its "=VALUE", a short one
            // by the letter getopt stopped at, as in "-hx", where the fault is "-x" and not the
            // whole argument.
            const std::string opt = arg.rfind("--", 0) == 0 ? arg.substr(0, arg.find('='))
                                    : optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                  : arg;
            if (c == ':')
                usage_error("%s needs a value", opt.c_str());
            // For a long option, optopt is set when the name is known, so an '=' then means a
            // value where none belongs: "--race=1". An unknown "--foo=1" leaves optopt 0 and goes
            // on to the message below.
            if (optopt != 0 && arg.find('=') != std::string::npos)
                usage_error("%s takes no value", opt.c_str());
            usage_error("unknown option '%s' (try --help)", opt.c_str());
        }
        for (const refused_letter& l : refused_letters)
            if (c == l.letter)
                usage_error("-%c (dnsperf's %s) is not taken here: %s", l.letter, l.dnsperf,
                            l.here);
        std::size_t i = 0;
        // Needs no bound: faults and refused letters are dealt with above, and any other value
        // getopt returns was put in its tables from a row of option_rows.
        while (c != option_rows[i].short_name && c != long_only + static_cast<int>(i))
            ++i;
        const option_row* r = &option_rows[i];
        const bool help = std::strcmp(r->name, "help") == 0;
        // These two rows have neither a `number` nor a `take` to call, so they must leave before
        // the dispatch below. They also leave before the checks after the loop, so --help works
        // without a server; a fault in an option before them is still reported.
        if (help || std::strcmp(r->name, "version") == 0) {
            *end = help ? parse_end::help : parse_end::version;
            return o;
        }
        // The kind decides which of the row's functions is used: number and seconds rows must have
        // `number`, the others `take`. A row with the wrong one left null would crash here and not
        // fail to compile.
        if (r->kind == arg_kind::number)
            *r->number(o) = parse_number(r->name, optarg, r->min, r->max);
        else if (r->kind == arg_kind::seconds)
            *r->number(o) = parse_seconds(r->name, optarg, r->min, r->max);
        else
            r->take(o, r->kind == arg_kind::none ? nullptr : optarg);
    }
    // The '+' in `shorts` stops getopt at the first word that is not an option, so anything left
    // over is an operand, and options behind it have not been read.
    if (optind < argc)
        usage_error("'%s': outbound_live takes no operands, only options (try --help)",
                    argv[optind]);

    live_options& run = o.run;
    if (run.servers.empty())
        usage_error("no server: give at least one -s ADDR[:PORT] or --dot ADDR:PORT");
    // A port of 0 means that -p was not given, as its range starts at 1. This comes before the
    // servers are compared or copied below, so that those steps see the addresses that will really
    // be asked.
    for (const std::size_t i : o.bare)
        set_port(&run.servers[i], o.port != 0 ? o.port : o.mode == tool_mode::dot ? 853 : 53);
    if (o.mode == tool_mode::dot)
        for (const sockaddr_storage& ss : run.servers)
            if (std::none_of(o.dot.begin(), o.dot.end(), [&ss](const auto& d) {
                    // A server with no match among the --dot ones joins them with an empty name,
                    // and so is checked for the name --tls-name gives; without one it is refused
                    // below.
                    return outnet_server_name(reinterpret_cast<const sockaddr*>(&d.first)) ==
                           outnet_server_name(reinterpret_cast<const sockaddr*>(&ss));
                }))
                o.dot.emplace_back(ss, "");
    // -t: when a query state is lost, and its serviced queries' timeout
    // unless --timeout-ms gives one.
    if (o.lost_after_ms != 0) {
        // Checked here and not while the options are read, so that the order of the two does not
        // matter.
        if (o.give_up_given)
            usage_error("-t and --give-up-ms both say when a query is lost: give one");
        run.give_up_ms = o.lost_after_ms;
        if (!o.timeout_ms_given)
            o.timeout_ms = o.lost_after_ms;
    }
    if (!o.names_path.empty())
        run.names = read_names(o.names_path.c_str());
    // How many: --queries, or -n passes over the names; with a data file
    // and no count nor time, one pass; with a time alone, unbounded.
    if (o.runs != 0 && o.queries_given)
        usage_error("-n and --queries both bound the query states: give one");
    // How many questions one pass holds. With 200 names, -n 3 runs 600 query states, -d alone 200,
    // and -d with --duration 10 is unbounded. With no data file, count or time, run.queries keeps
    // its initial value. At most a million passes over a million names give 10^12, well within 64
    // bits.
    const std::uint64_t pass = run.names.empty() ? live_builtin_questions : run.names.size();
    if (o.runs != 0)
        run.queries = o.runs * pass;
    else if (!o.queries_given && (o.duration_ms != 0 || o.limit_ms != 0))
        run.queries = live_unbounded;
    else if (!o.queries_given && !run.names.empty())
        run.queries = pass;
    if (!o.dot.empty()) {
        // The checks that need no file come first; the certificates are loaded only once names and
        // servers agree.
        if (o.tls_ca.empty())
            usage_error("DNS over TLS (--dot, -m dot) needs --tls-ca FILE: servers are "
                        "authenticated strictly");
        for (const auto& [ss, name] : o.dot)
            if (name.empty() && o.tls_name.empty())
                usage_error("--dot: %s has no authentication name: give --tls-name NAME or "
                            "ADDR:PORT#NAME",
                            outnet_server_name(reinterpret_cast<const sockaddr*>(&ss)).c_str());
        // After the loop above, so that every server has a name to compare, its own or
        // --tls-name's.
        check_dot_once(o);
        // The deleter frees what the TLS client holds before the object itself. It is in place
        // before tls_client_init runs, so it also does the clearing up when that fails and
        // usage_error throws.
        o.tls = std::shared_ptr<tls_client>(new tls_client{}, [](tls_client* c) {
            tls_client_free(c);
            delete c;
        });
        const std::string error = tls_client_init(o.tls.get(), o.tls_ca.c_str());
        if (!error.empty())
            usage_error("%s", error.c_str());
    } else if (!o.tls_ca.empty() || !o.tls_name.empty() || !o.tls_pin.empty()) {
        // Refused and not ignored: a run with these options and no TLS server would look
        // authenticated while every query went in the clear.
        usage_error("--tls-ca, --tls-name and --tls-pin go with --dot ADDR:PORT");
    }
    if (o.per_query > run.servers.size())
        usage_error("--servers-per-query %" PRIu64 " is over the number of servers given, %zu",
                    o.per_query, run.servers.size());
    // 0 stands for "every server" and is replaced by the count here, so the code that runs the
    // load and the report both see the real number.
    run.per_query = o.per_query == 0 ? run.servers.size() : o.per_query;
    // The first of the three that is too small is the one named: "-T 8 -q 4" complains of
    // --concurrency. An unbounded number of queries and a rate of 0, meaning no limit, always
    // suffice.
    const char* too_few = run.concurrency < o.threads                                ? "concurrency"
                          : run.queries != live_unbounded && run.queries < o.threads ? "queries"
                          : run.rate != 0 && run.rate < o.threads                    ? "rate"
                                                                                     : nullptr;
    if (too_few != nullptr)
        usage_error("--threads %" PRIu64 " is over --%s: each thread needs a share of it",
                    o.threads, too_few);
    // No more query states can be in flight than there are to run, so "-q 65536 --queries 10" is
    // weighed as 10. With both options at their largest, 65536 x 1024 is 67108864, so the product
    // does not overflow.
    const std::uint64_t in_flight = std::min(run.concurrency, run.queries);
    if (in_flight * run.per_query > live_max_entries)
        usage_error("--concurrency %" PRIu64 " x %" PRIu64 " servers per query is over %" PRIu64
                    " entries",
                    in_flight, run.per_query, live_max_entries);
    // --json FILE: refused now rather than after the run.
    if (!o.json_path.empty()) {
        const std::string error = check_json_path(o.json_path);
        if (!error.empty())
            usage_error("--json %s: %s", o.json_path.c_str(), error.c_str());
    }
    return o;
}

} // namespace

parse_result parse(int argc, char** argv)
{
    // r.opt is assigned only if parse_or_throw returns, so after a usage fault it still has its
    // initial values and only end, status and text count. Nothing is printed here. Exceptions
    // other than usage_fault, such as running out of memory, go on to the caller.
    parse_result r;
    try {
        r.opt = parse_or_throw(argc, argv, &r.end);
    } catch (const usage_fault& f) {
        r.end = parse_end::usage;
        r.status = exit_usage;
        r.text = std::string("outbound_live: ") + f.what() + "\n";
        return r;
    }
    // Made only now, as parse_or_throw reports which text is wanted and not the text. An ordinary
    // run gets neither.
    if (r.end == parse_end::help)
        r.text = help_text();
    else if (r.end == parse_end::version)
        r.text = version_text();
    return r;
}

// The two ends of the file's own table, which lasts as long as the program, so a caller may keep
// what it gets. It lets the manual page's generator walk the same rows as the parser.
option_list option_table()
{
    return {std::begin(option_rows), std::end(option_rows)};
}

refused_list refused_table()
{
    return {std::begin(refused_letters), std::end(refused_letters)};
}

exit_list exit_table()
{
    return {std::begin(exit_rows), std::end(exit_rows)};
}

nlohmann::ordered_json settings_json(const tool_options& o)
{
    // An ordered object, so the settings come out in the order of option_rows. They are read from
    // the options as parse() left them, with servers_per_query and queries already worked out. A
    // null name marks an unused slot, whose function is null too and must not be called.
    json settings = json::object();
    for (const option_row& r : option_rows)
        for (const json_setting& j : r.json.of)
            if (j.name != nullptr)
                settings[j.name] = j.value(o);
    return settings;
}
