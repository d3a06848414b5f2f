// SPDX-License-Identifier: BSD-2-Clause
// outbound_live's command line in-process: tables of argument vectors
// with the result or the one line each gives, the ranges' edges among
// them, and the options that a run takes from them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/tool/options.h"

// A result's end by its name in a failure's message.
void PrintTo(parse_end e, std::ostream* os)
{
    // The enumerator's value is the index, so the names have to stand in the order in which
    // parse_end numbers its ends: the value 2 prints as "version". A value past 3 would read
    // beyond the array. GoogleTest finds PrintTo() through the argument's namespace, which is why
    // it stands outside the unnamed one below.
    const char* const names[] = {"run", "help", "version", "usage"};
    *os << names[static_cast<int>(e)];
}

namespace {

// parse() on "outbound_live ARGS...", which must print nothing itself.
parse_result parse_args(std::vector<std::string> args)
{
    // The program's name takes the place of argv[0], which getopt skips; without it the first
    // argument under test would go unread.
    args.insert(args.begin(), "outbound_live");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // argv points into the strings of args, which is this call's own copy. From here on args must
    // not grow or be reassigned, or the pointers dangle; they end with the function, too, so what
    // callers read from the result has to be held by the result itself.
    for (std::string& a : args)
        argv.push_back(a.data());
    // The closing null is what main() gets at argv[argc]. It is left out of the count, which comes
    // from args and not from argv.
    argv.push_back(nullptr);
    // GoogleTest allows one capture of a stream at a time, so both are ended below before anything
    // can leave the function. They end before the EXPECT as well, or its own failure message could
    // land in the captured text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parse_result r = parse(static_cast<int>(args.size()), argv.data());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out + err, "") << "parse() printed";
    return r;
}

// Quotes around each argument make empty ones and stray blanks visible in a trace: {"--queries",
// ""} becomes '--queries' ''. An empty s marks the first argument, which holds since even an empty
// argument leaves two quotes in s.
std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "'" : " '") + a + "'";
    return s;
}

const std::string one = "127.0.0.1:53";

std::vector<std::string> with_server(std::vector<std::string> args)
{
    args.insert(args.begin(), {"--server", one});
    return args;
}

std::vector<std::string> servers(int n)
{
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i)
        args.insert(args.end(), {"-s", "127.0." + std::to_string(i / 200) + "." +
                                           std::to_string(i % 200 + 1) + ":53"});
    return args;
}

// The first list is taken by value and returned longer, so rows can be built from the other
// helpers in place: plus(servers(2), {"-k", "3"}) ends in the option under test.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A command line and its line on standard error after "outbound_live: ",
// or "" for one that is a run.
struct line_case {
    std::vector<std::string> args;
    std::string line;
};

// The text is compared whole, with the program's name in front and one newline at the end, so a
// second line or a missing newline fails as well. A run must leave the text empty.
void expect_lines(const std::vector<line_case>& cases)
{
    for (const line_case& c : cases) {
        // The trace lasts for one turn of the loop and adds the command line to failures in here
        // and in parse_args(), whose own line number would not tell which row failed.
        SCOPED_TRACE(joined(c.args));
        const parse_result r = parse_args(c.args);
        if (c.line.empty()) {
            EXPECT_EQ(r.end, parse_end::run) << r.text;
            EXPECT_EQ(r.text, "");
            continue;
        }
        EXPECT_EQ(r.end, parse_end::usage);
        EXPECT_EQ(r.status, exit_usage);
        EXPECT_EQ(r.text, "outbound_live: " + c.line + "\n");
    }
}

TEST(options_test, numbers_are_taken_at_the_ends_of_their_range_and_refused_past_them)
{
    // These endings hold the ranges as text, so a range changed in the parser has to be changed
    // here too, along with the edge values in the rows.
    const std::string queries = "is not a whole number in range 1 to 100000000";
    const std::string seed = "is not a whole number in range 0 to 18446744073709551615";
    const std::string duration = "is not a number of seconds in range 0.001 to 86400";
    // The forms refused here are ones that strtoull() or strtod() would let through: a sign, a
    // leading blank, an exponent. 18446744073709551616 is 2 to the 64th and must be refused, not
    // wrapped to 0. Seconds have digits on both sides of the point and at most three after it, a
    // whole number of milliseconds: 86400.000 is taken and 1.2345 is not. Range faults name the
    // long option even when the letter was given, as -i shows with --interval.
    expect_lines({
        {with_server({"--queries", "1"}), ""},
        {with_server({"--queries", "100000000"}), ""},
        {with_server({"--queries", "0"}), "--queries: '0' " + queries},
        {with_server({"--queries=100000001"}), "--queries: '100000001' " + queries},
        {with_server({"--queries", "+5"}), "--queries: '+5' " + queries},
        {with_server({"--queries", " 5"}), "--queries: ' 5' " + queries},
        {with_server({"--queries", "5 "}), "--queries: '5 ' " + queries},
        {with_server({"--queries", ""}), "--queries: '' " + queries},
        {with_server({"--queries", "0x10"}), "--queries: '0x10' " + queries},
        {with_server({"--seed", "0"}), ""},
        {with_server({"--seed", "18446744073709551615"}), ""},
        {with_server({"--seed", "18446744073709551616"}), "--seed: '18446744073709551616' " + seed},
        {with_server({"--seed", "-1"}), "--seed: '-1' " + seed},
        {with_server({"--big-share", "0"}), ""},
        {with_server({"--big-share", "100"}), ""},
        {with_server({"--big-share", "101"}),
         "--big-share: '101' is not a whole number in range 0 to 100"},
        {with_server({"--timeout-ms", "2"}), ""},
        {with_server({"--timeout-ms", "1"}),
         "--timeout-ms: '1' is not a whole number in range 2 to 600000"},
        {with_server({"--threads", "64", "-q", "64"}), ""},
        {with_server({"--threads", "65"}),
         "--threads: '65' is not a whole number in range 1 to 64"},
        {with_server({"--duration", "0.001"}), ""},
        {with_server({"--duration", "86400"}), ""},
        {with_server({"--duration", "86400.000"}), ""},
        {with_server({"--duration", "7.5"}), ""},
        {with_server({"--duration", "0"}), "--duration: '0' " + duration},
        {with_server({"--duration", "0.000"}), "--duration: '0.000' " + duration},
        {with_server({"--duration", "86400.001"}), "--duration: '86400.001' " + duration},
        {with_server({"--duration", "1."}), "--duration: '1.' " + duration},
        {with_server({"--duration", ".5"}), "--duration: '.5' " + duration},
        {with_server({"--duration", "1.2345"}), "--duration: '1.2345' " + duration},
        {with_server({"--duration", "1.2.3"}), "--duration: '1.2.3' " + duration},
        {with_server({"--duration", "1e3"}), "--duration: '1e3' " + duration},
        {with_server({"-i", "1000000000"}),
         "--interval: '1000000000' is not a number of seconds in range 0.001 to 86400"},
    });
}

TEST(options_test, servers_are_loopback_literals_with_a_port_or_without)
{
    const std::string form = "is not ADDR, ADDR:PORT or [ADDR6]:PORT";
    const std::string port = "has no port from 1 to 65535";
    expect_lines({
        {{"--server", "127.0.0.1:1"}, ""},
        {{"--server", "127.0.0.1:65535"}, ""},
        {{"--server", "127.255.255.254:53"}, ""},
        {{"--server", "[::1]:53"}, ""},
        {{"--server", "[0:0:0:0:0:0:0:1]:53"}, ""},
        {{"--server", "127.0.0.1:0"}, "--server: '127.0.0.1:0' " + port},
        {{"--server", "127.0.0.1:65536"}, "--server: '127.0.0.1:65536' " + port},
        {{"--server", "127.0.0.1:"}, "--server: '127.0.0.1:' " + port},
        {{"--server", "127.0.0.1:+53"}, "--server: '127.0.0.1:+53' " + port},
        {{"--server", "127.0.0.1"}, ""},
        {{"-s", "::1"}, ""},
        {{"-s", "[::1]"}, ""},
        {{"-s", "[::1]:"}, "--server: '[::1]:' " + port},
        {{"-s", "127.0.0.1:53:54"}, "--server: '127.0.0.1:53:54' " + form},
        {{"-s", "[127.0.0.1]"}, "--server: '[127.0.0.1]' " + form},
        {{"--server", "::1:53"},
         "--server: '::1:53' is not a loopback address (127.0.0.0/8, ::1): this program "
         "sends load"},
        {{"-s", "127.255.255.255"},
         "--server: '127.255.255.255' is the loopback broadcast address, not a server"},
        {{"--server", "[::1]53"}, "--server: '[::1]53' " + form},
        {{"--server", ":53"}, "--server: ':53' is not an IPv4 or bracketed IPv6 literal"},
        {{"--server", "localhost:53"},
         "--server: 'localhost:53' is not an IPv4 or bracketed IPv6 literal"},
        {{"--server", "128.0.0.1:53"},
         "--server: '128.0.0.1:53' is not a loopback address (127.0.0.0/8, ::1): this program "
         "sends load"},
        {{"--server", "[::2]:53"},
         "--server: '[::2]:53' is not a loopback address (127.0.0.0/8, ::1): this program "
         "sends load"},
        {{"--server", "127.255.255.255:53"},
         "--server: '127.255.255.255:53' is the loopback broadcast address, not a server"},
    });
}

TEST(options_test, the_command_line_itself)
{
    // A long option is split at its first '=', so --queries=5=6 has the value '5=6'. A missing
    // value is reported under the name as typed, -n or --queries, unlike a value out of range,
    // which goes by the long name. After "--" even --queries is an operand. A label of 63 octets
    // is the longest that DNS allows, hence the pair of 63 and 64.
    expect_lines({
        {{}, "no server: give at least one -s ADDR[:PORT] or --dot ADDR:PORT"},
        {{"--frobnicate"}, "unknown option '--frobnicate' (try --help)"},
        {with_server({"-x"}), "unknown option '-x' (try --help)"},
        {with_server({"--queries=5=6"}), "--queries: '5=6' is not a whole number in range 1 to "
                                         "100000000"},
        {with_server({"--help=yes"}), "--help takes no value"},
        {with_server({"-n"}), "-n needs a value"},
        {with_server({"--queries"}), "--queries needs a value"},
        {with_server({"--seed"}), "--seed needs a value"},
        {with_server({"stray"}), "'stray': outbound_live takes no operands, only options (try "
                                 "--help)"},
        {with_server({"--", "--queries", "5"}),
         "'--queries': outbound_live takes no operands, only options (try --help)"},
        {with_server({"-n", "5", "--"}), ""},
        // the first fault found is the one said
        {{"--server", "bad", "--frobnicate"},
         "--server: 'bad' is not ADDR, ADDR:PORT or [ADDR6]:PORT"},
        {with_server({"--udp-sockets", "fresh"}), ""},
        {with_server({"--udp-sockets", "kept"}),
         "--udp-sockets: 'kept' is neither 'fresh' nor 'renewed'"},
        {with_server({"--json", ""}), "--json: an empty file name"},
        {with_server({"--zone", "bad..zone"}), "--zone: 'bad..zone' is not a domain name"},
        {with_server({"--zone", std::string(64, 'a') + ".test"}),
         "--zone: '" + std::string(64, 'a') + ".test' has a label of 64 octets, over 63"},
        {with_server({"--zone", std::string(63, 'a') + ".test"}), ""},
    });
}

TEST(options_test, options_that_limit_each_other)
{
    // The limit is on queries in flight times servers per query. 65536 x 16 is 1048576 and just
    // fits; 65536 x 17 is 1114112 and does not. With 17 servers, 61680 queries make 1048560
    // entries and 61681 make 1048577, one too many.
    const std::string entries = " servers per query is over 1048576 entries";
    // The rows on entries give --queries because the default of 10000 would be the smaller factor
    // and keep the product far below the limit. The message shows the factor that was used, 61681,
    // and not the -q given. A thread count is held against concurrency, queries and rate in turn;
    // with --duration and no count there are no queries to hold it against, but a count given
    // beside --duration still binds.
    expect_lines({
        {plus(servers(2), {"-k", "2"}), ""},
        {plus(servers(2), {"-k", "3"}),
         "--servers-per-query 3 is over the number of servers given, 2"},
        // the entries in flight: concurrency, or the queries if fewer
        {plus(servers(16), {"-q", "65536", "--queries", "65536"}), ""},
        {plus(servers(17), {"-q", "65536", "--queries", "65536"}),
         "--concurrency 65536 x 17" + entries},
        {plus(servers(17), {"-q", "65536", "--queries", "61680"}), ""},
        {plus(servers(17), {"-q", "65536", "--queries", "61681"}),
         "--concurrency 61681 x 17" + entries},
        {plus(servers(17), {"-k", "16", "-q", "65536", "--queries", "65536"}), ""},
        {with_server({"--threads", "4", "-q", "4"}), ""},
        {with_server({"--threads", "5", "-q", "4"}),
         "--threads 5 is over --concurrency: each thread needs a share of it"},
        {with_server({"--threads", "5", "--queries", "4"}),
         "--threads 5 is over --queries: each thread needs a share of it"},
        {with_server({"--threads", "5", "-Q", "4"}),
         "--threads 5 is over --rate: each thread needs a share of it"},
        {with_server({"--threads", "5", "--queries", "4", "--duration", "1"}),
         "--threads 5 is over --queries: each thread needs a share of it"},
        {with_server({"--threads", "5", "-q", "5", "--duration", "1"}), ""},
        {with_server({"--tls-ca", "x"}), "--tls-ca, --tls-name and --tls-pin go with --dot "
                                         "ADDR:PORT"},
        {{"--dot", "127.0.0.1:853", "--tls-name", "n"},
         "DNS over TLS (--dot, -m dot) needs --tls-ca FILE: servers are authenticated strictly"},
        {{"--dot", "127.0.0.1:853#", "--tls-ca", "x"},
         "--dot: '127.0.0.1:853#' has an empty name after '#'"},
    });
}

TEST(options_test, help_and_version_end_the_parse_where_they_stand)
{
    struct end_case {
        std::vector<std::string> args;
        parse_end end;
    };
    // The first of the two to be read decides, also inside a cluster: -hV is help and -Vh is
    // version. What stands after it is not looked at, so the unknown option and the operand go
    // unreported, while a bad server in front of --help has already ended the parse.
    const end_case cases[] = {
        {{"--help"}, parse_end::help},
        {{"-h"}, parse_end::help},
        {{"--version"}, parse_end::version},
        {{"-V"}, parse_end::version},
        {{"-hV"}, parse_end::help},
        {{"-Vh"}, parse_end::version},
        {{"--help", "--frobnicate", "stray"}, parse_end::help},
        {{"--server", "127.0.0.1:0", "--help"}, parse_end::usage},
        {{"--queries", "5", "--version"}, parse_end::version}, // no server yet: not checked
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const parse_result r = parse_args(c.args);
        EXPECT_EQ(r.end, c.end);
        // The full texts are compared for help and version; for the usage row the end alone is
        // checked, as its message is covered by the servers' table.
        if (c.end == parse_end::help) {
            EXPECT_EQ(r.status, exit_clean);
            EXPECT_EQ(r.text, help_text());
        } else if (c.end == parse_end::version) {
            EXPECT_EQ(r.status, exit_clean);
            EXPECT_EQ(r.text, version_text());
        }
    }
    // rfind() with position 0 can match at the start and nowhere else, so this asks whether the
    // text begins with these words. The same idiom is used further down.
    EXPECT_EQ(help_text().rfind("usage: outbound_live -s ADDR[:PORT]", 0), 0U);
    EXPECT_EQ(version_text().rfind("outbound_live ", 0), 0U);
}

// getopt keeps its place between calls: each parse starts afresh, even
// after one that ended inside a cluster of short options.
TEST(options_test, each_parse_starts_afresh)
{
    // These parses stop in different places: at the first letter of a cluster with the second
    // unread, at an unknown letter with n still behind it, at a value that is missing, and at an
    // operand. A place kept from one of them would point into strings that went away with that
    // call of parse_args().
    const std::vector<std::vector<std::string>> before = {
        {"-hV"}, {"-Vh"}, {"-s", one, "-xn"}, {"-s", one, "-n"}, {"-s", one, "stray"}};
    for (const std::vector<std::string>& b : before) {
        SCOPED_TRACE(joined(b));
        // The row must really have ended early, or the parse after it would prove nothing.
        EXPECT_NE(parse_args(b).end, parse_end::run);
        const parse_result r = parse_args(with_server({"--queries", "7"}));
        EXPECT_EQ(r.end, parse_end::run) << r.text;
        // 7 differs from the default of 10000, so it shows that --queries was read and not passed
        // over from a stale position.
        EXPECT_EQ(r.opt.run.queries, 7U);
    }
}

// What a run takes from a command line: the values given, and those that
// follow from them.
TEST(options_test, a_run_takes_what_its_command_line_says)
{
    const parse_result plain = parse_args(servers(3));
    ASSERT_EQ(plain.end, parse_end::run) << plain.text;
    EXPECT_EQ(plain.opt.run.servers.size(), 3U);
    EXPECT_EQ(plain.opt.run.per_query, 3U); // every server, by default
    EXPECT_EQ(plain.opt.run.queries, 10000U);

    // Seconds become whole milliseconds, 1.5 to 1500 and 0.25 to 250. The zone keeps its capitals
    // and gains the final dot, and -k 1 replaces the default of all three servers.
    const parse_result timed =
        parse_args(plus(servers(3), {"-k", "1", "--duration", "1.5", "--interval=0.25", "--zone",
                                     "Ex.Test", "--udp-sockets", "fresh"}));
    ASSERT_EQ(timed.end, parse_end::run) << timed.text;
    EXPECT_EQ(timed.opt.run.per_query, 1U);
    EXPECT_EQ(timed.opt.duration_ms, 1500U);
    EXPECT_EQ(timed.opt.interval_ms, 250U);
    EXPECT_EQ(timed.opt.run.queries, live_unbounded); // --duration alone: no query bound
    EXPECT_EQ(timed.opt.run.zone, "Ex.Test.");
    EXPECT_EQ(timed.opt.udp_mode, udp_sockets::fresh);

    // A count beside --duration is kept: the two bounds stand together, and the count becomes
    // unbounded only where none was given.
    const parse_result both = parse_args(with_server({"--duration", "2", "--queries", "5"}));
    ASSERT_EQ(both.end, parse_end::run) << both.text;
    EXPECT_EQ(both.opt.run.queries, 5U);
}

} // namespace

// The JSON report's settings, as the options of a run give them: every
// name each time, null where nothing was given that has a value.
TEST(options_test, the_json_settings_come_from_the_options_of_a_run)
{
    // The file has to exist before the table is run, since the second row reads it through -d. It
    // holds two questions and a comment, so "names" must come out as 2 and not 3.
    const std::string names = testing::TempDir() + "live_options_names.txt";
    std::FILE* f = std::fopen(names.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_GT(std::fputs("q1.example.test A\n# a comment\nq2.example.test AAAA\n", f), 0);
    ASSERT_EQ(std::fclose(f), 0);
    struct settings_case {
        std::vector<std::string> args;
        std::string settings;
    };
    // The strings are compared character by character, so the order of the keys counts. They do
    // not stand in alphabetical order, which is how a plain nlohmann::json object would write
    // them; settings_json() has to return a type that keeps the order of insertion.
    const settings_case cases[] = {
        {{"-s", "127.0.0.1:53", "-s", "[::1]:53"},
         R"({"servers":["127.0.0.1:53","[::1]:53"],"mode":"udp","names_file":null,"names":0,)"
         R"("queries":10000,"time_limit_s":null,"duration_s":null,"timeout_ms":500,)"
         R"("give_up_ms":1000,"concurrency":256,"servers_per_query":2,"race":false,"rate":null,)"
         R"("interval_s":null,"threads":1,"dnssec_ok":false,"zone":"example.test.",)"
         R"("big_share":5,"seed":1})"},
        {{"-s",           "127.0.0.3:53",
          "-s",           "127.0.0.2:53",
          "-k",           "1",
          "--duration",   "0.2",
          "-i",           "1.25",
          "-Q",           "50",
          "-T",           "2",
          "-d",           names,
          "-z",           "Ex.Test",
          "--big-share",  "0",
          "--seed",       "18446744073709551615",
          "--timeout-ms", "40",
          "-g",           "30",
          "-q",           "8",
          "-m",           "tcp",
          "-D",           "--race"},
         R"({"servers":["127.0.0.3:53","127.0.0.2:53"],"mode":"tcp","names_file":")" + names +
             R"(","names":2,"queries":null,"time_limit_s":null,"duration_s":0.2,)"
             R"("timeout_ms":40,"give_up_ms":30,"concurrency":8,"servers_per_query":1,)"
             R"("race":true,"rate":50,"interval_s":1.25,"threads":2,"dnssec_ok":true,"zone":"Ex.Test.",)"
             R"("big_share":0,"seed":18446744073709551615})"},
        {{"-s", "127.0.0.1", "-p", "5300", "--duration", "86400", "--queries", "5", "-l", "2.5"},
         R"({"servers":["127.0.0.1:5300"],"mode":"udp","names_file":null,"names":0,)"
         R"("queries":5,"time_limit_s":2.5,"duration_s":86400.0,"timeout_ms":500,)"
         R"("give_up_ms":1000,"concurrency":256,"servers_per_query":1,"race":false,"rate":null,)"
         R"("interval_s":null,"threads":1,"dnssec_ok":false,"zone":"example.test.",)"
         R"("big_share":5,"seed":1})"},
    };
    // In the second row queries is null because --duration comes without a count; in the third
    // --queries 5 keeps its number beside both time limits. Times are written in seconds as
    // floating numbers, so 86400 shows as 86400.0, while the rate and the seed are integers, and
    // the largest seed keeps its last digit. The servers stay in the order given.
    for (const settings_case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const parse_result r = parse_args(c.args);
        ASSERT_EQ(r.end, parse_end::run) << r.text;
        EXPECT_EQ(settings_json(r.opt).dump(), c.settings);
    }
    EXPECT_EQ(std::remove(names.c_str()), 0);
}

// Every row of the option table in each of its forms (--name VALUE,
// --name=VALUE, -n VALUE, -nVALUE): a number at both ends of its range,
// refused just past them naming the option, any other argument with the
// row's example. An argument taken shows in the parser going on to the
// next one, an unknown option, as a switch (-D) does; --help and
// --version end the parse. --help lists every row.
TEST(options_test, every_row_is_taken_in_each_of_its_forms)
{
    // The unknown option works as a marker placed after the argument under test. Getting exactly
    // this message means that the argument before it was taken without complaint.
    const std::string unknown = "outbound_live: unknown option '--frobnicate' (try --help)\n";
    const std::string help = help_text();
    // The loop goes over the table itself, so a row added there is tested here at once, in the
    // forms that it has.
    for (const option_row& r : option_table()) {
        const std::string name = std::string("--") + r.name;
        // A short_name of 0 means that the row has no letter. The empty string then stands for
        // that, and the forms with a letter are left out below.
        const std::string letter = r.short_name != 0 ? std::string("-") + r.short_name : "";
        SCOPED_TRACE(name);
        // The blank in front and the blank or newline behind keep a name from being found inside a
        // longer one, as --timeout would be in --timeout-ms. A row with an argument must be listed
        // with the argument's name right after the option.
        const std::string listed = " " + name + (r.arg != nullptr ? std::string(" ") + r.arg : "");
        EXPECT_TRUE(help.find(listed + " ") != std::string::npos ||
                    help.find(listed + "\n") != std::string::npos);
        if (r.kind == arg_kind::none) {
            EXPECT_EQ(r.arg, nullptr);
            for (const std::string& form : {name, letter}) {
                if (form.empty())
                    continue;
                const parse_result p = parse_args(with_server({form, "--frobnicate"}));
                // A row without an argument and without a take function is one that ends the
                // parse, as --help and --version do.
                if (r.take != nullptr) { // a flag: the parse goes on
                    EXPECT_EQ(p.text, unknown);
                    EXPECT_EQ(parse_args(with_server({form})).end, parse_end::run);
                    // Both forms fail, but for different reasons: --name=1 gives a value to an
                    // option that has none, and in -D=1 the '=' is read as the next letter of the
                    // cluster and is unknown.
                    EXPECT_EQ(parse_args(with_server({form + "=1"})).end, parse_end::usage);
                    continue;
                }
                EXPECT_NE(p.end, parse_end::run);
                EXPECT_NE(p.end, parse_end::usage) << p.text;
                EXPECT_EQ(p.status, exit_clean);
            }
            continue;
        }
        std::vector<std::string> values;
        std::vector<std::string> refused;
        if (r.kind == arg_kind::text) {
            // A text row needs an example in the table, and it has to be one that the parser
            // takes. The assertion ends the test before a null pointer can reach the std::string
            // below.
            ASSERT_NE(r.example, nullptr);
            values = {r.example};
        } else {
            EXPECT_EQ(r.example, nullptr);
            const bool seconds = r.kind == arg_kind::seconds;
            // Limits in seconds are held in milliseconds and written with three decimals. Adding
            // 1000 and dropping the first digit keeps the leading zeros: 1 gives 1001, then "001",
            // so 0.001; 86400000 gives 1000, then "000", so 86400.000.
            const auto text = [seconds](std::uint64_t v) {
                if (!seconds)
                    return std::to_string(v);
                const std::string ms = std::to_string(1000 + v % 1000).substr(1);
                return std::to_string(v / 1000) + "." + ms;
            };
            values = {text(r.min), text(r.max)};
            // A range that begins at 0 has nothing below it to refuse: 0 - 1 would wrap to the
            // largest unsigned number.
            if (r.min > 0)
                refused.push_back(text(r.min - 1));
            // One past UINT64_MAX cannot be held in the type and would wrap to 0, so that number
            // is written out as text.
            refused.push_back(r.max == UINT64_MAX ? "18446744073709551616" : text(r.max + 1));
        }
        // A value is tried in two forms, or in four if the row has a letter. For -q and the value
        // 1 these are --concurrency 1, --concurrency=1, -q 1 and -q1.
        const auto forms = [&](const std::string& v) {
            std::string assigned = name;
            assigned += "=";
            assigned += v;
            std::vector<std::vector<std::string>> f = {{name, v}, {assigned}};
            if (!letter.empty())
                f.insert(f.end(), {{letter, v}, {letter + v}});
            return f;
        };
        for (const std::string& v : values)
            for (std::vector<std::string> form : forms(v)) {
                SCOPED_TRACE(joined(form));
                // The loop variable is a copy of the form, so it can be added to here.
                form.emplace_back("--frobnicate");
                // The unknown option is met before the options are checked against each other.
                // That lets a row such as --tls-ca pass here, though by itself it would be refused
                // for want of --dot.
                EXPECT_EQ(parse_args(with_server(form)).text, unknown);
            }
        for (const std::string& v : refused)
            for (const std::vector<std::string>& form : forms(v)) {
                SCOPED_TRACE(joined(form));
                const parse_result p = parse_args(with_server(form));
                EXPECT_EQ(p.end, parse_end::usage);
                // The message has the long name even when the value came with the letter. It is
                // compared up to "is not a ", which is where the texts for whole numbers and for
                // seconds part.
                std::string lead = "outbound_live: ";
                lead += name;
                lead += ": '";
                lead += v;
                lead += "' is not a ";
                EXPECT_EQ(p.text.rfind(lead, 0), 0U) << p.text;
            }
    }
}

// Each number lands in the field a run reads.
TEST(options_test, each_number_reaches_its_field)
{
    struct field_case {
        std::vector<std::string> args;
        // A plain function pointer is enough, as the lambdas capture nothing. The return type
        // widens smaller fields, so the comparison is made in 64 bits and a value cut short on its
        // way would show.
        std::uint64_t (*field)(const tool_options&);
        std::uint64_t value;
    };
    const field_case cases[] = {
        {{"--queries", "12"}, [](const tool_options& o) { return o.run.queries; }, 12},
        {{"-q", "65536"}, [](const tool_options& o) { return o.run.concurrency; }, 65536},
        {{"--timeout-ms", "600000"}, [](const tool_options& o) { return o.timeout_ms; }, 600000},
        {{"-g", "600000"}, [](const tool_options& o) { return o.run.give_up_ms; }, 600000},
        {{"--duration", "86400"}, [](const tool_options& o) { return o.duration_ms; }, 86400000},
        {{"-l", "86400"}, [](const tool_options& o) { return o.limit_ms; }, 86400000},
        {{"-i", "0.001"}, [](const tool_options& o) { return o.interval_ms; }, 1},
        {{"-S", "0.001"}, [](const tool_options& o) { return o.interval_ms; }, 1},
        {{"-Q", "10000000"}, [](const tool_options& o) { return o.run.rate; }, 10000000},
        {{"-T", "64"}, [](const tool_options& o) { return o.threads; }, 64},
        {{"--big-share", "100"}, [](const tool_options& o) { return o.run.big_share; }, 100},
        {{"-t", "600"}, [](const tool_options& o) { return o.run.give_up_ms; }, 600000},
        {{"-n", "1000000"},
         [](const tool_options& o) { return o.run.queries; },
         1000000 * live_builtin_questions},
        {{"--seed", "18446744073709551615"},
         [](const tool_options& o) { return o.run.seed; },
         UINT64_MAX},
        {plus(servers(1023), {"-k", "1024", "-s", one}),
         [](const tool_options& o) { return o.run.per_query; }, 1024},
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const parse_result r = parse_args(with_server(c.args));
        ASSERT_EQ(r.end, parse_end::run) << r.text;
        EXPECT_EQ(c.field(r.opt), c.value);
    }
}

namespace {

// What a run takes from dnsperf's letters, in one line: the servers, the
// mode, how many query states, when one is lost, the serviced queries'
// timeout, the time limit, in flight, the rate, the progress interval and
// where it goes, the threads and DO.
std::string taken(const tool_options& o)
{
    // The line begins with "servers", and the test below relies on that to tell a run from a
    // fault.
    std::string s = "servers";
    // The name of each server is written with its port, so a port filled in from -p or by default
    // is visible in the line.
    for (const sockaddr_storage& ss : o.run.servers)
        s += " " + outnet_server_name(reinterpret_cast<const sockaddr*>(&ss));
    s += o.mode == tool_mode::udp ? " udp" : o.mode == tool_mode::tcp ? " tcp" : " dot";
    // live_unbounded is a marker and not a count, so it is written as a word.
    s += " queries " + (o.run.queries == live_unbounded ? std::string("unbounded")
                                                        : std::to_string(o.run.queries));
    s += " lost " + std::to_string(o.run.give_up_ms) + " ms";
    s += " timeout " + std::to_string(o.timeout_ms) + " ms";
    s += " limit " + std::to_string(o.limit_ms) + " ms";
    s += " in-flight " + std::to_string(o.run.concurrency);
    s += " rate " + std::to_string(o.run.rate);
    s += " progress " + std::to_string(o.interval_ms) + " ms" +
         (o.progress_stdout ? " stdout" : " stderr");
    s += " threads " + std::to_string(o.threads);
    s += o.dnssec_ok ? " do" : " no-do";
    return s;
}

// dnsperf's command lines: each letter with dnsperf's meaning and unit,
// its edges, the letters refused and the old uses of letters whose
// meaning changed, which now fail loudly.
TEST(options_test, dnsperf_command_lines_mean_what_they_mean_to_dnsperf)
{
    const std::string pass = std::to_string(live_builtin_questions);
    // What follows the count when nothing else is given. Rows that change one of these values
    // write out the whole line instead.
    const std::string plain = " lost 1000 ms timeout 500 ms limit 0 ms in-flight 256 rate 0 "
                              "progress 0 ms stderr threads 1 no-do";
    struct dnsperf_case {
        std::vector<std::string> args;
        std::string taken; // or the usage line after "outbound_live: "
    };
    const std::vector<dnsperf_case> cases = {
        {{"-s", "127.0.0.1"}, "servers 127.0.0.1:53 udp queries 10000" + plain},
        {{"-s", "::1", "-p", "5300"}, "servers [::1]:5300 udp queries 10000" + plain},
        // -p is for those given without a port, wherever it stands
        {{"-s", "127.0.0.1", "-s", "127.0.0.2:54", "-p", "65535"},
         "servers 127.0.0.1:65535 127.0.0.2:54 udp queries 10000" + plain},
        {{"-s", "127.0.0.1", "-p", "0"}, "--port: '0' is not a whole number in range 1 to 65535"},
        {{"-s", "127.0.0.1", "-m", "tcp"}, "servers 127.0.0.1:53 tcp queries 10000" + plain},
        // -m dot: every server over TLS, on 853 unless -p says otherwise
        {{"-s", "127.0.0.1", "-m", "dot", "--tls-ca", "ca.pem"},
         "--dot: 127.0.0.1:853 has no authentication name: give --tls-name NAME or "
         "ADDR:PORT#NAME"},
        {{"-s", "127.0.0.1", "-p", "8853", "-m", "dot", "--tls-ca", "ca.pem"},
         "--dot: 127.0.0.1:8853 has no authentication name: give --tls-name NAME or "
         "ADDR:PORT#NAME"},
        {{"-s", "127.0.0.1", "-m", "dot"},
         "DNS over TLS (--dot, -m dot) needs --tls-ca FILE: servers are authenticated strictly"},
        {{"-s", "127.0.0.1", "-m", "doh"},
         "--mode: 'doh', DNS over HTTPS, is not spoken here (udp, tcp or dot)"},
        {{"-s", "127.0.0.1", "-m", "UDP"}, "--mode: 'UDP' is not udp, tcp or dot"},
        // -t in seconds: when a query is lost, and its serviced queries'
        // timeout unless --timeout-ms says otherwise
        {{"-s", "127.0.0.1", "-t", "1.5"},
         "servers 127.0.0.1:53 udp queries 10000 lost 1500 ms timeout 1500 ms limit 0 ms "
         "in-flight 256 rate 0 progress 0 ms stderr threads 1 no-do"},
        {{"-s", "127.0.0.1", "--timeout-ms", "300", "-t", "0.002"},
         "servers 127.0.0.1:53 udp queries 10000 lost 2 ms timeout 300 ms limit 0 ms "
         "in-flight 256 rate 0 progress 0 ms stderr threads 1 no-do"},
        {{"-s", "127.0.0.1", "-t", "0.001"},
         "--timeout: '0.001' is not a number of seconds in range 0.002 to 600"},
        {{"-s", "127.0.0.1", "-t", "5000"},
         "--timeout: '5000' is not a number of seconds in range 0.002 to 600"},
        {{"-s", "127.0.0.1", "-t", "1", "-g", "100"},
         "-t and --give-up-ms both say when a query is lost: give one"},
        // -l: the time limit; the count unbounded unless -n bounds it
        {{"-s", "127.0.0.1", "-l", "3"},
         "servers 127.0.0.1:53 udp queries unbounded lost 1000 ms timeout 500 ms limit 3000 ms "
         "in-flight 256 rate 0 progress 0 ms stderr threads 1 no-do"},
        {{"-s", "127.0.0.1", "-l", "0.5", "-n", "2"},
         "servers 127.0.0.1:53 udp queries " + std::to_string(2 * live_builtin_questions) +
             " lost 1000 ms timeout 500 ms limit 500 ms in-flight 256 rate 0 progress 0 ms "
             "stderr threads 1 no-do"},
        {{"-s", "127.0.0.1", "-n", "1"}, "servers 127.0.0.1:53 udp queries " + pass + plain},
        {{"-s", "127.0.0.1", "-n", "0"}, "--runs: '0' is not a whole number in range 1 to 1000000"},
        {{"-s", "127.0.0.1", "-n", "2", "--queries", "5"},
         "-n and --queries both bound the query states: give one"},
        {{"-s", "127.0.0.1", "-q", "64", "-Q", "3000", "-T", "2", "-S", "1", "-D", "-e"},
         "servers 127.0.0.1:53 udp queries 10000 lost 1000 ms timeout 500 ms limit 0 ms "
         "in-flight 64 rate 3000 progress 1000 ms stdout threads 2 do"},
        {{"-s", "127.0.0.1", "-S", "0.25", "-i", "2"},
         "servers 127.0.0.1:53 udp queries 10000 lost 1000 ms timeout 500 ms limit 0 ms "
         "in-flight 256 rate 0 progress 2000 ms stderr threads 1 no-do"},
        {{"-s", "127.0.0.1", "-q", "0"},
         "--concurrency: '0' is not a whole number in range 1 to 65536"},
        {{"-s", "127.0.0.1", "-Q", "0"},
         "--rate: '0' is not a whole number in range 1 to 10000000"},
        {{"-s", "127.0.0.1", "-T", "65"}, "--threads: '65' is not a whole number in range 1 to 64"},
        {{"-s", "127.0.0.1", "-S", "0"},
         "--progress: '0' is not a number of seconds in range 0.001 to 86400"},
        // dnsperf's letters with no meaning here point at what does the job
        {{"-s", "127.0.0.1", "-c", "4"},
         "-c (dnsperf's clients) is not taken here: -T N threads, -q N in flight"},
        {{"-s", "127.0.0.1", "-b", "1024"},
         "-b (dnsperf's socket buffer) is not taken here: sockets keep the kernel's sizes"},
        {{"-s", "127.0.0.1", "-finet"},
         "-f (dnsperf's address family) is not taken here: the address says it (-s "
         "127.0.0.1, -s ::1)"},
        // the letters' meanings before dnsperf's: loud, not silent
        {{"-s", "127.0.0.1", "-d", "3"}, "--names: 3: No such file or directory"},
    };
    for (const dnsperf_case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const parse_result r = parse_args(c.args);
        // The message of a fault does not begin with "servers ", so the start of the text picks
        // the branch.
        if (c.taken.rfind("servers ", 0) == 0) {
            ASSERT_EQ(r.end, parse_end::run) << r.text;
            EXPECT_EQ(taken(r.opt), c.taken);
        } else {
            EXPECT_EQ(r.end, parse_end::usage);
            EXPECT_EQ(r.text, "outbound_live: " + c.taken + "\n");
        }
    }
}

// dnsperf's data file, line by line: what is read (each name and type),
// or the one line that names the fault and where it is.
TEST(options_test, data_file_lines_as_dnsperf_writes_them)
{
    const std::string path = testing::TempDir() + "live_options_data.txt";
    struct data_case {
        const char* text;
        std::string read; // "name/type ...", or the line number and fault after "PATH:"
    };
    const std::vector<data_case> cases = {
        {"; a dnsperf comment\n\nq1.example.test A\n", "q1.example.test/1"},
        {"a.test a\nb.test aaaa\nc.test Https\nd.test svcb\ne.test TLSA\nf.test spf\n",
         "a.test/1 b.test/28 c.test/65 d.test/64 e.test/52 f.test/99"},
        {"a.test ns\nb.test caa\nc.test nsec3param\nd.test nsap-ptr\ne.test ANY\n",
         "a.test/2 b.test/257 c.test/51 d.test/23 e.test/255"},
        {"a.test TYPE65\nb.test type65535\nc.test Type1\n", "a.test/65 b.test/65535 c.test/1"},
        {"a.test\tA\r\nb.test  AAAA \n\t\n", "a.test/1 b.test/28"},
        {"# wider than dnsperf: '#' comments\na.test A # to the line's end\n", "a.test/1"},
        {"a.test A", "a.test/1"}, // no newline at the end
        {"a.test A\n  b.test A\n",
         "2: a blank before the name (a line is NAME TYPE, from its first column)"},
        {"a.test A extra\n", "1: a third field after NAME TYPE ('extra')"},
        {"a.test A ; comment\n", "1: a third field after NAME TYPE (';')"},
        {";\na.test\n", "2: a name without a TYPE"},
        {"a.test BOGUS\n", "1: 'BOGUS' is not a record type (A, aaaa, HTTPS, TYPE65, ...)"},
        {"a.test TYPE0\n", "1: 'TYPE0' is not a record type (A, aaaa, HTTPS, TYPE65, ...)"},
        {"a.test TYPE065\n", "1: 'TYPE065' is not a record type (A, aaaa, HTTPS, TYPE65, ...)"},
        {"a.test TYPE65536\n", "1: 'TYPE65536' is not a record type (A, aaaa, HTTPS, TYPE65, ...)"},
        {"a..test A\n", "1: 'a..test' is not a domain name"},
    };
    for (const data_case& c : cases) {
        SCOPED_TRACE(c.text);
        // The same path serves all rows: "w" empties it of the row before. It has to be closed
        // before the parse, which opens the file by name and would otherwise miss text still in
        // the buffer.
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_GE(std::fputs(c.text, f), 0);
        ASSERT_EQ(std::fclose(f), 0);
        const parse_result r = parse_args({"-s", "127.0.0.1", "-d", path});
        // A fault begins with its line number and a read name with a letter, so the first
        // character picks the branch. The cast is there because isdigit() is undefined for a
        // negative char.
        if (std::isdigit(static_cast<unsigned char>(c.read[0])) == 0) {
            ASSERT_EQ(r.end, parse_end::run) << r.text;
            std::string read;
            for (const live_question& q : r.opt.run.names)
                read += (read.empty() ? "" : " ") + q.name + "/" + std::to_string(q.qtype);
            EXPECT_EQ(read, c.read);
            // Without a count or a time limit the file sets the number of queries, in place of the
            // default 10000.
            EXPECT_EQ(r.opt.run.queries, r.opt.run.names.size()) << "-d alone: once through";
        } else {
            EXPECT_EQ(r.text, "outbound_live: --names: " + path + ":" + c.read + "\n");
        }
    }
    // -n passes over the file; a time limit alone leaves the count open
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_GE(std::fputs("a.test A\nb.test AAAA\n", f), 0);
    ASSERT_EQ(std::fclose(f), 0);
    // Two questions passed over three times make 6 queries.
    const parse_result runs = parse_args({"-s", "127.0.0.1", "-d", path, "-n", "3"});
    ASSERT_EQ(runs.end, parse_end::run) << runs.text;
    EXPECT_EQ(runs.opt.run.queries, 6U);
    const parse_result limited = parse_args({"-s", "127.0.0.1", "-d", path, "-l", "1"});
    ASSERT_EQ(limited.end, parse_end::run) << limited.text;
    EXPECT_EQ(limited.opt.run.queries, live_unbounded);
    // A count from --queries need not be a whole number of passes: 7 over two questions stays 7.
    const parse_result counted = parse_args({"-s", "127.0.0.1", "-d", path, "--queries", "7"});
    ASSERT_EQ(counted.end, parse_end::run) << counted.text;
    EXPECT_EQ(counted.opt.run.queries, 7U);
    EXPECT_EQ(std::remove(path.c_str()), 0);
}

// Every line of --help within 80 columns.
TEST(options_test, help_lines_fit_in_80_columns)
{
    const std::string help = help_text();
    // The offset at which the current line begins. It moves to just past each newline, and the
    // loop ends when it reaches the end of the text.
    std::size_t at = 0;
    for (std::size_t line = 1; at < help.size(); ++line) {
        const std::size_t end = help.find('\n', at);
        // The help must end in a newline. The assertion also stops the loop, since npos + 1 is 0
        // and would send it back to the first line without end.
        ASSERT_NE(end, std::string::npos);
        // The length leaves out the newline. It is counted in bytes, which equal columns as long
        // as the help is plain ASCII.
        EXPECT_LE(end - at, 80U) << "line " << line << ": " << help.substr(at, end - at);
        at = end + 1;
    }
}

} // namespace
