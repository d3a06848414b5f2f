// SPDX-License-Identifier: BSD-2-Clause
#include "live/dns/dns_name.h"

#include "live/dns/dns_layout.h"

static_assert(dns_max_name_text + 2 == dns_max_name, "a length octet first, the root label last");

namespace {

// dns_name_octet's answer for each octet, looked up once an octet: a
// name is checked for every query asked, so its loop is kept short.
struct octet_table {
    bool ok[256];
};

constexpr octet_table make_octet_table()
{
    octet_table t{};
    for (unsigned c = 0; c < 256; ++c)
        t.ok[c] = dns_name_octet(static_cast<unsigned char>(c));
    return t;
}

constexpr octet_table name_octets = make_octet_table();

} // namespace

dns_name_check dns_check_name(std::string_view name)
{
    if (name == ".")
        return {dns_name_fault::none, 0, 0};
    const std::size_t text = !name.empty() && name.back() == '.' ? name.size() - 1 : name.size();
    if (text == 0)
        return {dns_name_fault::none, 0, 0}; // the root, written ""
    std::size_t label = 0;                   // where the label under way starts
    // Ends the label under way at i (a dot, or the end of the text).
    const auto end_label = [&label](std::size_t i) -> dns_name_check {
        if (i == label)
            return {dns_name_fault::empty_label, i, 0};
        if (i - label > dns_max_label)
            return {dns_name_fault::long_label, label, i - label};
        label = i + 1;
        return {dns_name_fault::none, 0, 0};
    };
    for (std::size_t i = 0; i < text; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (name_octets.ok[c])
            continue; // most octets: one look-up
        if (c != '.')
            return {dns_name_fault::octet, i, 0};
        const dns_name_check ended = end_label(i);
        if (ended.fault != dns_name_fault::none)
            return ended;
    }
    const dns_name_check ended = end_label(text);
    if (ended.fault != dns_name_fault::none)
        return ended;
    if (text > dns_max_name_text)
        return {dns_name_fault::long_name, 0, text};
    return {dns_name_fault::none, 0, 0};
}
