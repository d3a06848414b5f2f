// SPDX-License-Identifier: BSD-2-Clause
// Coverage builds only: a death test's child dies by abort(), which would
// lose its coverage data; write it out first, then die as before.
#include <csignal>

extern "C" void __gcov_dump(void);

namespace {

extern "C" void flush_and_abort(int sig)
{
    __gcov_dump();
    (void)std::signal(sig, SIG_DFL); // what is left to do if these fail: nothing
    (void)std::raise(sig);
}

const bool installed = (std::signal(SIGABRT, flush_and_abort), true);

} // namespace
