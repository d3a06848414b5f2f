// SPDX-License-Identifier: BSD-2-Clause
// outbound_live_man_page TEMPLATE OUT DATE: writes outbound_live(1),
// in mdoc, from TEMPLATE (outbound_live.1.in) with its SYNOPSIS, OPTIONS
// and EXIT STATUS made from the option and exit tables that the parser and
// --help read, so that the page names every option the program takes,
// with its letter, argument, range and default, and no other. DATE is
// YYYY-MM-DD. Run at build time; a failure prints one line and leaves no
// page.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "live/tool/options.h"

namespace {

// mdoc's text lines, as mandoc's lint asks: a backslash written \e, no
// line starting with a control character, one sentence a line, at most
// 80 bytes.
constexpr std::size_t line_max = 80;

std::string escaped(const std::string& text)
{
    std::string out;
    for (const char c : text)
        out += c == '\\' ? std::string("\\e") : std::string(1, c);
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

// `text` as lines of at most line_max bytes, broken at spaces (a word
// longer than that on a line of its own) and after each sentence.
std::string wrapped(const std::string& text)
{
    std::string out;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t space = text.find(' ', at);
        const std::size_t end = space == std::string::npos ? text.size() : space;
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty())
            continue;
        if (!line.empty() && line.size() + 1 + word.size() > line_max) {
            out += escaped(line) + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        if (word.back() == '.' || word.back() == '?' || word.back() == '!') {
            out += escaped(line) + "\n";
            line.clear();
        }
    }
    if (!line.empty())
        out += escaped(line) + "\n";
    return out;
}

// --help's line breaks (a newline and the indent after it) as one space.
std::string one_line(const char* text)
{
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '\n') {
            out += *p;
            continue;
        }
        while (p[1] == ' ')
            ++p;
        out += ' ';
    }
    return out;
}

// A phrase of the tables as a sentence: its first letter upper case, a
// full stop at its end.
std::string sentence(std::string text)
{
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    if (!text.empty() && text.back() != '.')
        text += '.';
    return text;
}

// The flag as mdoc's macros: "Fl \-name Ar ARG", with "Fl x" for its
// letter (both when `both`, the letter first); \& keeps an argument's name
// from being read as a macro's.
std::string flags(const option_row& r, bool both)
{
    std::string out;
    if (r.short_name != 0)
        out = std::string("Fl ") + r.short_name;
    if (r.short_name == 0 || both)
        out += std::string(out.empty() ? "" : " , ") + "Fl \\-" + r.name;
    if (r.arg != nullptr)
        out += std::string(" Ar \\&") + r.arg;
    return out;
}

std::string synopsis()
{
    std::string out = ".Nm\n";
    for (const option_row& r : option_table())
        out += ".Op " + flags(r, false) + "\n";
    return out;
}

std::string options()
{
    std::string out = ".Bl -tag -width Ds\n";
    for (const option_row& r : option_table()) {
        out += ".It " + flags(r, true) + "\n" + wrapped(sentence(one_line(r.what)));
        if (r.kind == arg_kind::none)
            continue;
        const std::string range = option_range(r);
        const std::string facts = range.empty() ? "Default: " : "Range: " + range + "; default: ";
        out += wrapped(sentence(facts + option_default(r)));
    }
    out += ".El\n.Pp\nOf dnsperf's letters, these are refused, each with what does its job "
           "here:\n.Bl -tag -width Ds\n";
    for (const refused_letter& l : refused_table())
        out += std::string(".It Fl ") + l.letter + "\n" +
               wrapped(sentence(std::string("in dnsperf, ") + l.dnsperf + "; here " + l.here));
    return out + ".El\n";
}

std::string exit_status()
{
    std::string out = ".Bl -tag -width Ds\n";
    for (const exit_row& e : exit_table())
        out += ".It " + std::to_string(e.status) + "\n" + wrapped(sentence(one_line(e.meaning)));
    return out + ".El\n";
}

// "2026-12-23" as mdoc's "December 23, 2026", or "" if it is no such date.
std::string mdoc_date(const std::string& iso)
{
    static const char* const months[] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
    const auto digits = [&iso](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (iso[i] < '0' || iso[i] > '9')
                return -1;
            v = v * 10 + (iso[i] - '0');
        }
        return v;
    };
    if (iso.size() != 10 || iso[4] != '-' || iso[7] != '-' || digits(0, 4) < 0)
        return "";
    const int month = digits(5, 2);
    const int day = digits(8, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return "";
    return std::string(months[month - 1]) + " " + std::to_string(day) + ", " + iso.substr(0, 4);
}

[[noreturn]] void fail(const std::string& why)
{
    (void)std::fprintf(stderr, "outbound_live_man_page: %s\n", why.c_str());
    std::exit(1);
}

std::string read_file(const char* path)
{
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        fail(std::string(path) + ": " + std::strerror(errno));
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    (void)std::fclose(f); // read only: nothing to lose
    if (failed)
        fail(std::string(path) + ": a read failed");
    return text;
}

// The line `key` of the template replaced by `lines`; fails unless the
// template holds that line once.
void fill(std::string* text, const std::string& key, const std::string& lines)
{
    const std::string line = key + "\n";
    std::size_t found = 0;
    std::size_t where = 0;
    for (std::size_t at = 0; at < text->size(); at = text->find('\n', at) + 1) {
        if (text->compare(at, line.size(), line) == 0) {
            ++found;
            where = at;
        }
        if (text->find('\n', at) == std::string::npos)
            break;
    }
    if (found != 1)
        fail("the template holds " + std::to_string(found) + " lines '" + key + "', not one");
    text->replace(where, line.size(), lines);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        fail("usage: outbound_live_man_page TEMPLATE OUT YYYY-MM-DD");
    const char* out_path = argv[2];
    const std::string date = mdoc_date(argv[3]);
    if (date.empty())
        fail(std::string("'") + argv[3] + "' is not a date YYYY-MM-DD");
    std::string page = read_file(argv[1]);
    fill(&page, ".Dd @DATE@", ".Dd " + date + "\n");
    fill(&page, "@SYNOPSIS@", synopsis());
    fill(&page, "@OPTIONS@", options());
    fill(&page, "@EXIT_STATUS@", exit_status());

    // Written beside OUT and renamed, so that a failure leaves no page.
    const std::string tmp = std::string(out_path) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr)
        fail(tmp + ": " + std::strerror(errno));
    const bool written = std::fwrite(page.data(), 1, page.size(), f) == page.size();
    if (std::fclose(f) != 0 || !written) {
        (void)std::remove(tmp.c_str());
        fail(tmp + ": not written");
    }
    if (std::rename(tmp.c_str(), out_path) != 0) {
        const int error = errno;
        (void)std::remove(tmp.c_str());
        fail(std::string(out_path) + ": " + std::strerror(error));
    }
    return 0;
}
