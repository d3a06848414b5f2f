/* SPDX-License-Identifier: BSD-2-Clause */
// Walks an outbound list and checks every link on the way.
#ifndef TESTS_LIST_WALK_H
#define TESTS_LIST_WALK_H

#include <cstddef>
#include <string>
#include <vector>

#include "services/outbound_list.h"

// The entries from list.first along next. Checks that the head has no
// predecessor and that each entry's next points back at it; on the first
// broken link (or past `limit` entries) stops and says what is wrong in
// *error, which is left empty otherwise.
std::vector<outbound_entry*> list_walk(const outbound_list& list, std::string* error,
                                       std::size_t limit = 1u << 20);

#endif
