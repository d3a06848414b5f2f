// SPDX-License-Identifier: BSD-2-Clause
#include "live/dns/dns_name.h"

#include "live/dns/dns_layout.h"

static_assert(dns_max_name_text + 2 == dns_max_name, "a length octet first, the root label last");

dns_name_check dns_check_name(std::string_view name)
{
    if (name == ".")
        return {dns_name_fault::none, 0, 0};
    const std::size_t text = !name.empty() && name.back() == '.' ? name.size() - 1 : name.size();
    std::size_t label = 0; // where the label under way starts
    for (std::size_t i = 0; i <= text; ++i) {
        if (i < text && name[i] != '.') {
            if (!dns_name_octet(static_cast<unsigned char>(name[i])))
                return {dns_name_fault::octet, i, 0};
            continue;
        }
        if (text == 0)
            break; // the root, written ""
        if (i == label)
            return {dns_name_fault::empty_label, i, 0};
        if (i - label > dns_max_label)
            return {dns_name_fault::long_label, label, i - label};
        label = i + 1;
    }
    if (text > dns_max_name_text)
        return {dns_name_fault::long_name, 0, text};
    return {dns_name_fault::none, 0, 0};
}
