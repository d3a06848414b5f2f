// SPDX-License-Identifier: BSD-2-Clause
// What outbound_live does with an exception that nothing catches, on any
// of its threads (out of memory inside a libuv callback ends a worker's
// thread so): one line naming it on standard error, then exit `Status`,
// the exit table's for a program that could not do its job, in place of
// std::terminate's abort (status 134, outside the table). Installed with
// std::set_terminate(live_on_uncaught<...>) before any thread starts.
// std::terminate with no exception in flight is a fault of the program's
// own and still aborts.
#ifndef EXAMPLES_LIVE_LIVE_UNCAUGHT_H
#define EXAMPLES_LIVE_LIVE_UNCAUGHT_H

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

template <int Status>
[[noreturn]] void live_on_uncaught() noexcept
{
    const std::exception_ptr e = std::current_exception();
    if (e == nullptr)
        std::abort();
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc& x) {
        (void)std::fprintf(stderr, "outbound_live: out of memory (%s)\n", x.what());
    } catch (const std::exception& x) {
        (void)std::fprintf(stderr, "outbound_live: an exception nothing caught: %s\n", x.what());
    } catch (...) {
        (void)std::fprintf(stderr, "outbound_live: an exception nothing caught, of no standard "
                                   "type\n");
    }
    // Other threads may still run: no destructor, no atexit handler.
    std::_Exit(Status);
}

#endif
