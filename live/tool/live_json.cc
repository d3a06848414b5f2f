// SPDX-License-Identifier: BSD-2-Clause
// The JSON report of a run, from the summary's table of figures.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <ares.h>
#include <nlohmann/json.hpp>
#include <uv.h>

#include "live/tool/live_summary.h"
#include "services/outbound_list.h"

namespace {

using json = nlohmann::ordered_json;

// Gathers the nested parts first, then puts them in `doc`. The JSON type keeps keys in the order
// they are added, so the order of the assignments below is the order in the report.
json report_of(const live_totals& m, const run_report& r, const json& settings)
{
    json figures = json::object();
    const std::vector<summary_figure> all = summary_figures(m);
    // `names` runs parallel to `all`: entry i holds the keys of figure i, so the two must keep the
    // same order and length.
    const std::vector<summary_names> names = summary_json_names(all);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const summary_figure& f = all[i];
        const std::string& name = names[i].name;
        // A figure without a value keeps its key, as null. Negative `decimals` marks a whole
        // count, stored as a number without going through text.
        if (f.none)
            figures[name] = nullptr;
        else if (f.decimals < 0)
            figures[name] = f.count;
        else // the number as printed
            figures[name] = std::strtod(summary_value_text(f).c_str(), nullptr);
        if (!names[i].share_name.empty())
            figures[names[i].share_name] = std::strtod(summary_share_text(f).c_str(), nullptr);
        if (!names[i].note_name.empty())
            figures[names[i].note_name] = f.note;
    }
    json servers = json::array();
    const std::vector<server_summary> per_server = summary_servers(m);
    std::transform(per_server.begin(), per_server.end(), std::back_inserter(servers),
                   [](const server_summary& s) {
                       // A braced list of pairs that start with a string becomes an object, here
                       // with "server" as its first key.
                       json one = {{"server", s.name}};
                       const std::vector<summary_names> names = summary_json_names(s.figures);
                       for (std::size_t i = 0; i < s.figures.size(); ++i) {
                           const summary_figure& f = s.figures[i];
                           if (f.none)
                               one[names[i].name] = nullptr;
                           else if (f.decimals < 0)
                               one[names[i].name] = f.count;
                           else // the number as printed
                               one[names[i].name] =
                                   std::strtod(summary_value_text(f).c_str(), nullptr);
                       }
                       return one;
                   });
    json buckets = json::array();
    for (unsigned b = 0; b < latency_histogram::buckets; ++b) {
        // Empty buckets are left out, so neighbours in the array need not be adjacent ranges; each
        // entry carries its own bounds for that reason.
        if (m.latency.count[b] == 0)
            continue;
        std::uint64_t lower = 0;
        std::uint64_t upper = 0;
        latency_bucket_bounds(b, &lower, &upper);
        buckets.push_back(
            {{"lower_us", lower}, {"upper_us", upper}, {"count", m.latency.count[b]}});
    }
    json samples = json::array();
    std::transform(r.samples.begin(), r.samples.end(), std::back_inserter(samples),
                   [](const interval_sample& s) -> json {
                       // The lambda names its return type because none can be deduced from a
                       // braced list.
                       return {{"elapsed_s", s.elapsed_s},   {"done", s.done},
                               {"per_second", s.per_second}, {"answered", s.answered},
                               {"failed", s.failed},         {"in_flight", s.in_flight}};
                   });

    json doc;
    doc["program"] = "outbound_live";
    doc["versions"] = {{"outbound_live", OUTBOUND_LIVE_VERSION},
                       {"outbound_list", outbound_list_version()},
                       {"libuv", uv_version_string()},
                       {"c_ares", ares_version(nullptr)}};
    doc["settings"] = settings;
    doc["query_states"] = m.count.module.done;
    doc["run_s"] = summary_run_seconds(m);
    doc["figures"] = figures;
    doc["servers"] = servers;
    doc["latency_buckets"] = buckets;
    // Without an interval both keys are absent, which differs from an empty array: that means
    // sampling was on but took nothing.
    if (r.interval_ms != 0) {
        doc["interval_samples"] = samples;
        doc["interval_samples_dropped"] = r.samples_dropped;
    }
    doc["ended_by"] = r.ended_by;
    doc["failures"] = r.failures;
    doc["exit_status"] = r.exit_status;
    return doc;
}

} // namespace

namespace {

// FILE's temporary file: ".BASE.XXXXXX" in FILE's directory.
std::string temp_pattern(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // `dir` keeps its trailing slash, so "out/run.json" gives "out/.run.json.XXXXXX", "/run.json"
    // gives "/.run.json.XXXXXX" and plain "run.json" gives "./.run.json.XXXXXX". Sharing the
    // directory lets rename() work, as it cannot cross file systems.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
}

// "" if `path` is absent or a regular file, or else why not: rename()
// would replace a symlink, a device or a directory's name.
std::string not_regular(const std::string& path)
{
    struct stat st {};
    // lstat looks at a symlink itself, where stat would follow it. A missing directory also gives
    // ENOENT and passes here; mkstemp then reports it.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "" : std::strerror(errno);
    return S_ISREG(st.st_mode) ? "" : "not a regular file (a symlink, a device, a directory)";
}

// A new temporary file beside `path`, which must be absent or a regular
// file: its descriptor, its name in `tmp`; or -1 and why not in `error`.
int open_beside(const std::string& path, std::string* tmp, std::string* error)
{
    *error = not_regular(path);
    if (!error->empty())
        return -1;
    *tmp = temp_pattern(path);
    // mkstemp writes the chosen name over the X's in place, so `tmp` then names the real file,
    // which is created with mode 0600.
    const int fd = mkstemp(tmp->data());
    if (fd < 0)
        *error = std::string("cannot make a temporary file beside it: ") + std::strerror(errno);
    return fd;
}

} // namespace

// Tries the steps a write begins with, then removes the temporary file; whatever is at `path`
// stays untouched. The result holds only for the moment of the call, so write_json_report checks
// again.
std::string check_json_path(const std::string& path)
{
    if (path == "-")
        return "";
    std::string tmp;
    std::string error;
    const int fd = open_beside(path, &tmp, &error);
    if (fd < 0)
        return error;
    const int closed = close(fd);
    // Saved before unlink can overwrite errno. The file is removed even when close failed.
    const int close_err = errno;
    if (unlink(tmp.c_str()) != 0)
        return std::string("cannot remove the temporary file ") + tmp + ": " + std::strerror(errno);
    if (closed != 0)
        return std::string("cannot close a temporary file beside it: ") + std::strerror(close_err);
    return "";
}

std::string write_json_report(const std::string& path, const live_totals& m, const run_report& r,
                              const json& settings)
{
    // A path or name from outside need not be UTF-8 (a file name is any
    // octets but '/' and NUL): its invalid octets are written as U+FFFD,
    // where the strict default would throw.
    const std::string text =
        report_of(m, r, settings).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (path == "-") {
        // Cleared so that an error left by an earlier call is not reported as this one's.
        errno = 0;
        if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
            std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
            return "";
        return errno != 0 ? std::strerror(errno) : "standard output could not be written";
    }
    std::string tmp;
    std::string error;
    const int fd = open_beside(path, &tmp, &error);
    if (fd < 0)
        return error;
    // The mask can only be read by setting it, hence the second call to put it back. It belongs to
    // the whole process, so no other thread should create files in between.
    const mode_t mask = umask(0);
    umask(mask);
    std::size_t at = 0;
    // Replaces mkstemp's 0600 with the mode an ordinary new file would get: a mask of 022 gives
    // 0644. A replaced report's old mode is not carried over.
    int err = fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    // A write may take only part of the text, so `at` advances by what was taken. After EINTR both
    // `err` and `at` are unchanged and the same bytes are tried again.
    while (err == 0 && at < text.size()) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno != EINTR)
            err = errno;
        at += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Runs after a failure too, so the descriptor is released, but the first error is the one
    // kept.
    if (close(fd) != 0 && err == 0)
        err = errno;
    // Until this point `path` is untouched. The rename swaps in the complete report in one step,
    // so a reader finds the old file or the new one, never part of one.
    if (err == 0 && std::rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        (void)unlink(tmp.c_str());
        return std::strerror(err);
    }
    return "";
}
