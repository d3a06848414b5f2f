// SPDX-License-Identifier: BSD-2-Clause
#include "live/dns/dns_name.h"

#include <cstdint>

#include "live/dns/dns_layout.h"

static_assert(dns_max_name_text + 2 == dns_max_name, "a length octet first, the root label last");

namespace {

// What an octet is to a name as text, looked up once an octet.
enum octet_class : unsigned char { not_in_name, in_label, dot };

struct octet_classes {
    octet_class of[256];
};

constexpr octet_classes make_octet_classes()
{
    octet_classes t{};
    for (unsigned c = 0; c < 256; ++c)
        t.of[c] = c == '.'                                        ? dot
                  : dns_name_octet(static_cast<unsigned char>(c)) ? in_label
                                                                  : not_in_name;
    return t;
}

constexpr octet_classes classes = make_octet_classes();

// A name is checked for every query asked, so the common case takes one
// pass with no branch an octet: a machine of three states whose next
// state is looked up from the state and the octet. `between` is before a
// label (at the start, after a dot), `inside` in one, and `refused`,
// after an octet in no name or a dot that ends no label, keeps itself.
// A text that leaves the machine inside is labels of name octets, none
// empty, between single dots; only the lengths are left to check.
enum walk_state : std::uint16_t { between = 0, inside = 256, refused = 512 }; // offsets

struct walk_table {
    std::uint16_t next[3 * 256];
};

constexpr walk_table make_walk_table()
{
    walk_table t{};
    for (const unsigned state : {between, inside, refused}) {
        for (unsigned c = 0; c < 256; ++c) {
            const octet_class k = classes.of[c];
            walk_state to = inside;
            if (state == refused || k == not_in_name || (k == dot && state == between))
                to = refused;
            else if (k == dot)
                to = between;
            t.next[state + c] = to;
        }
    }
    return t;
}

constexpr walk_table walk = make_walk_table();

// Whether the machine leaves the text of `n` octets inside.
bool walks_inside(const unsigned char* p, std::size_t n)
{
    unsigned state = between;
    const unsigned char* const end = p + n;
    for (; end - p >= 4; p += 4) {
        state = walk.next[state + p[0]];
        state = walk.next[state + p[1]];
        state = walk.next[state + p[2]];
        state = walk.next[state + p[3]];
    }
    for (; p != end; ++p)
        state = walk.next[state + *p];
    return state == inside;
}

// The first fault of a text of `text` octets (its final dot taken off),
// label by label from the left.
dns_name_check first_fault(const unsigned char* first, std::size_t text)
{
    const unsigned char* const end = first + text;
    const unsigned char* label = first; // where the label under way starts
    for (const unsigned char* p = first;; ++p) {
        const octet_class k = p != end ? classes.of[*p] : dot; // the end ends a label as a dot does
        if (k == in_label)
            continue;
        if (k == not_in_name)
            return {dns_name_fault::octet, static_cast<std::size_t>(p - first), 0};
        const auto length = static_cast<std::size_t>(p - label);
        if (length == 0)
            return {dns_name_fault::empty_label, static_cast<std::size_t>(p - first), 0};
        if (length > dns_max_label)
            return {dns_name_fault::long_label, static_cast<std::size_t>(label - first), length};
        if (p == end)
            break;
        label = p + 1;
    }
    if (text > dns_max_name_text)
        return {dns_name_fault::long_name, 0, text};
    return {dns_name_fault::none, 0, 0};
}

} // namespace

dns_name_check dns_check_name(std::string_view name)
{
    const auto* const first = reinterpret_cast<const unsigned char*>(name.data());
    std::size_t text = name.size();
    if (text != 0 && first[text - 1] == '.')
        --text; // the optional final dot: "." is the root, as "" is
    if (text == 0)
        return {dns_name_fault::none, 0, 0};
    // No label is longer than a text of dns_max_label octets.
    if (text <= dns_max_label && walks_inside(first, text))
        return {dns_name_fault::none, 0, 0};
    return first_fault(first, text);
}
