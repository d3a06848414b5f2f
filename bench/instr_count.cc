// SPDX-License-Identifier: BSD-2-Clause
// Driver for instr_count.sh: runs one workload of one variant so that
// callgrind can count the instructions of each phase function.
//
//   instr_count VARIANT ops N ROUNDS     rounds of: link N, withdraw N/2
//                                        one by one, clear the other half
//   instr_count VARIANT churn K CYCLES   CYCLES churn cycles over K entries
//   instr_count VARIANT burst N ROUNDS   rounds of: link N, clear
//
//   instr_count --list                   the variants' names, one a line
//
// VARIANT is one of the names --list prints (bench/variants.h). Prints how
// many operations each phase did, one "phase count" pair per line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/variants.h"
#include "bench/workloads.h"

namespace {

template <class V>
int run(const std::string& workload, std::size_t n, std::size_t count)
{
    if (workload == "churn") {
        churn_state<V> s(n);
        phase_churn(s, count);
        std::printf("churn %zu\n", count);
        return 0;
    }
    burst_state<V> s(n);
    if (workload == "ops") {
        for (std::size_t r = 0; r < count; ++r) {
            phase_insert(s);
            phase_remove(s, n / 2);
            phase_clear(s);
        }
        std::printf("insert %zu\nremove %zu\nclear %zu\n", n * count, n / 2 * count,
                    (n - n / 2) * count);
        return 0;
    }
    if (workload == "burst") {
        for (std::size_t r = 0; r < count; ++r) {
            phase_insert(s);
            phase_clear(s);
        }
        std::printf("insert %zu\nclear %zu\n", n * count, n * count);
        return 0;
    }
    std::fprintf(stderr, "instr_count: unknown workload '%s'\n", workload.c_str());
    return 2;
}

bool parse_size(const char* s, std::size_t* out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v == 0 || s[0] == '-')
        return false;
    *out = static_cast<std::size_t>(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        all_variants::each([](auto v) { std::printf("%s\n", decltype(v)::name); });
        return 0;
    }
    std::size_t n = 0;
    std::size_t count = 0;
    if (argc != 5 || !parse_size(argv[3], &n) || !parse_size(argv[4], &count)) {
        std::fprintf(stderr, "usage: instr_count VARIANT ops|churn|burst N COUNT | --list\n");
        return 2;
    }
    const std::string variant = argv[1];
    const std::string workload = argv[2];
    int rc = -1;
    all_variants::each([&](auto v) {
        using V = decltype(v);
        if (rc < 0 && variant == V::name)
            rc = run<V>(workload, n, count);
    });
    if (rc >= 0)
        return rc;
    std::fprintf(stderr, "instr_count: unknown variant '%s'\n", variant.c_str());
    return 2;
}
