/* SPDX-License-Identifier: BSD-2-Clause */
// Runs a test out of file descriptors: lowers the soft limit to just above
// the descriptors open now and fills any gap below it, so that the next
// socket fails with EMFILE; restores both on leaving. While they are out,
// only plain calls: the sanitizers' own checks of a virtual call or of a
// member reached through a polymorphic object (a gtest fixture) may need
// a descriptor.
#ifndef TESTS_LIVE_FD_LIMIT_H
#define TESTS_LIVE_FD_LIMIT_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

struct descriptors_exhausted {
    rlimit saved{};
    std::vector<int> fillers;
    bool ok = false;

    explicit descriptors_exhausted(int spare = 0)
    {
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return;
        long highest = 2;
        if (DIR* d = opendir("/proc/self/fd")) {
            const int own = dirfd(d);
            while (const dirent* e = readdir(d)) {
                const long fd = std::strtol(e->d_name, nullptr, 10); // "." and "..": 0
                if (fd != own && fd > highest)
                    highest = fd;
            }
            closedir(d);
        }
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(highest) + 1 + static_cast<rlim_t>(spare);
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            return;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(fd);
        // `spare` descriptors free again for whoever needs them first
        for (int i = 0; i < spare && !fillers.empty(); ++i) {
            close(fillers.back());
            fillers.pop_back();
        }
        ok = true;
    }
    ~descriptors_exhausted() { restore(); }
    descriptors_exhausted(const descriptors_exhausted&) = delete;
    descriptors_exhausted& operator=(const descriptors_exhausted&) = delete;

    void restore()
    {
        for (const int fd : fillers)
            close(fd);
        fillers.clear();
        if (ok)
            setrlimit(RLIMIT_NOFILE, &saved);
        ok = false;
    }
};

// Runs body() out of descriptors, `spare` of them free again, and
// restores the limit; false, without running it, if the limit could not
// be lowered.
template <typename Body>
bool out_of_descriptors(const Body& body, int spare = 0)
{
    descriptors_exhausted limit(spare);
    if (!limit.ok)
        return false;
    body();
    limit.restore();
    return true;
}

#endif
