// SPDX-License-Identifier: BSD-2-Clause
#include "tests/live/outnet/tcp_fixture.h"

// Holds a listener's queue full with one connected, unaccepted socket, and turns an ordinary
// one-address reply into one with mismatched case.
int fill_backlog(int listen_fd, const sockaddr_in& at)
{
    if (listen(listen_fd, 0) != 0)
        return -1;
    const int f = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(f, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(f);
        return -1;
    }
    // Returned still open; the caller has to close it.
    return f;
}

bytes other_case(const bytes& q)
{
    return case_turned(reply_to(q, 1));
}
