// SPDX-License-Identifier: BSD-2-Clause
/*
 * The floor: only the kernel's work of one query per fresh UDP socket, the
 * least a resolver that wants a random source port for every query can do.
 * Each query: socket, connect, send, epoll_ctl, recv, close, with C queries
 * in flight on one epoll loop. A reply with TC set is asked again over TCP
 * the least way too: socket, connect, one write of the two-octet length and
 * the query, read the whole reply, close.
 *
 *   floor --server ADDR:PORT ... [--queries N] [--concurrency C]
 *         [--timeout-ms T] [--seconds S] [--big-share P] [--names K] [--zone Z]
 *         [--seed S] [--question-set FILE]
 *
 * The names are those outbound_live asks, from the question set that the
 * live stack's servers and benchmarks read too (live/servers/
 * question_set.conf, or FILE), which the floor reads itself: q0 .. qK-1
 * under the zone (K and the zone the set's count and zone, or --names and
 * --zone; q and big the set's prefixes), and with --big-share P, P percent
 * of the queries ask one of big0 .. bigK-1, whose answer does not fit in a
 * datagram; each query asks A or AAAA, of one server drawn at random, with
 * EDNS(0) and a UDP payload of 1232 octets.
 * A query's ID comes from a buffer filled by getrandom; a reply counts when
 * its ID and question are the query's. A datagram with another ID (a late
 * reply to an earlier socket that had the port) is dropped and counted; a
 * reply with the query's ID that is wrong otherwise (not a response, another
 * question, an RCODE other than NOERROR, no answer) ends the program.
 *
 * It stops by itself after N queries or S seconds, and prints the serviced
 * queries per second and the CPU time per query. Exit status: 0 when all N
 * were done, 1 when it could not do its job or a reply was wrong (one line
 * on standard error names the cause), 2 for a bad command line.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/queue.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Where the question set is when no --question-set names one: the source
 * tree's, as CMake gives it; from the source root when built by hand. */
#ifndef FLOOR_QUESTION_SET
#define FLOOR_QUESTION_SET "live/servers/question_set.conf"
#endif

enum { kMaxServers = 1024, kMaxConcurrency = 65536, kQueryMax = 300 };
enum { kTcpMax = 2 + 65535 };

struct server {
    struct sockaddr_storage sa;
    socklen_t len;
    char text[64];
};

enum phase { FREE, UDP, TCP };

/* One query in flight. The deadline queue is a FIFO: every query waits the
 * same time, so the oldest deadline is always at its head. */
struct slot {
    int fd;
    enum phase phase;
    int wrote;
    uint64_t deadline;
    TAILQ_ENTRY(slot) link; /* in the deadline queue while in flight */
    const struct server* srv;
    size_t qlen;                /* the query without its length prefix */
    unsigned char q[kQueryMax]; /* two octets of length, then the query */
    unsigned char* tcp;         /* the reply over TCP, made on first use */
    size_t have;
};

static struct {
    struct server servers[kMaxServers];
    size_t nservers;
    uint64_t queries, concurrency, timeout_ms, seconds, big_share, names, seed;
    const char* zone;
    const char* question_set;
} opt = {.queries = 100000,
         .concurrency = 64,
         .timeout_ms = 2000,
         .seconds = 60,
         .big_share = 0,
         .seed = 1,
         .question_set = FLOOR_QUESTION_SET};

/* The question set, as read from its file (keys in the file's order). */
enum { kZoneMax = 200, kPrefixMax = 16 };
static struct {
    unsigned count;
    char zone[kZoneMax + 1];
    char small[kPrefixMax + 1];
    char big[kPrefixMax + 1];
    unsigned big_records;
} set;

static struct {
    uint64_t started, answered, fallbacks, tcp_answered, timeouts, stray;
} count;

TAILQ_HEAD(slot_fifo, slot);
static struct slot_fifo fifo = TAILQ_HEAD_INITIALIZER(fifo);
static int ep = -1;
static unsigned char udp_buf[65536];
static uint64_t rng_state;
static uint16_t ids[4096];
static size_t ids_left;

static void fail(const char* fmt, ...)
{
    va_list ap;
    fputs("floor: ", stderr);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

static void usage_error(const char* fmt, ...)
{
    va_list ap;
    fputs("floor: ", stderr);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs(" (floor --help)\n", stderr);
    exit(2);
}

static uint64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* The workload's choices (server, name, type): reproducible from --seed. */
static uint64_t rng(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

/* Query IDs: the kernel's generator, one getrandom per 4096 queries. */
static uint16_t random_id(void)
{
    if (ids_left == 0) {
        size_t got = 0;
        while (got < sizeof ids) {
            ssize_t n = getrandom((char*)ids + got, sizeof ids - got, 0);
            if (n < 0 && errno != EINTR)
                fail("getrandom: %s", strerror(errno));
            if (n > 0)
                got += (size_t)n;
        }
        ids_left = sizeof ids / sizeof ids[0];
    }
    return ids[--ids_left];
}

static const char* fd_cause(int e)
{
    static char text[160];
    struct rlimit rl;
    if (e == EMFILE && getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        snprintf(text, sizeof text, "out of descriptors: EMFILE (%s); descriptor limit %llu",
                 strerror(e), (unsigned long long)rl.rlim_cur);
        return text;
    }
    snprintf(text, sizeof text, "%s (%s)",
             e == ENFILE || e == ENOBUFS || e == ENOMEM ? "out of descriptors, buffers or memory"
                                                        : "socket",
             strerror(e));
    return text;
}

static void fifo_push(struct slot* s, uint64_t now)
{
    s->deadline = now + opt.timeout_ms * 1000000u;
    TAILQ_INSERT_TAIL(&fifo, s, link);
}

/* Writes the query for name (labels, dots between) into s->q after room for
 * its two-octet length. */
static void write_query(struct slot* s, const char* name, uint16_t qtype)
{
    unsigned char* p = s->q + 2;
    const uint16_t id = random_id();
    static const unsigned char opt_rr[11] = {0, 0, 41, 1232 >> 8, 1232 & 255, 0, 0, 0, 0, 0, 0};
    *p++ = (unsigned char)(id >> 8);
    *p++ = (unsigned char)id;
    *p++ = 0x01; /* RD */
    *p++ = 0x00;
    *p++ = 0, *p++ = 1; /* QDCOUNT */
    *p++ = 0, *p++ = 0;
    *p++ = 0, *p++ = 0;
    *p++ = 0, *p++ = 1; /* ARCOUNT: the OPT record */
    for (const char* label = name; *label;) {
        const char* dot = strchr(label, '.');
        size_t len = dot ? (size_t)(dot - label) : strlen(label);
        *p++ = (unsigned char)len;
        memcpy(p, label, len);
        p += len;
        label += len + (dot ? 1 : 0);
    }
    *p++ = 0;
    *p++ = (unsigned char)(qtype >> 8), *p++ = (unsigned char)qtype;
    *p++ = 0, *p++ = 1; /* class IN */
    memcpy(p, opt_rr, sizeof opt_rr);
    p += sizeof opt_rr;
    s->qlen = (size_t)(p - (s->q + 2));
    s->q[0] = (unsigned char)(s->qlen >> 8);
    s->q[1] = (unsigned char)s->qlen;
}

enum verdict { STRAY, ANSWER, TRUNCATED };

/* What the reply r of n octets is to the query of s; a wrong one ends the
 * program. */
static enum verdict check(const struct slot* s, const unsigned char* r, size_t n, int over_tcp)
{
    const unsigned char* q = s->q + 2;
    const size_t qsection = s->qlen - 12 - 11; /* the question: name, type, class */
    if (n < 12 || r[0] != q[0] || r[1] != q[1])
        return STRAY;
    if (!(r[2] & 0x80))
        fail("wrong reply from %s: QR clear", s->srv->text);
    if (((r[2] >> 3) & 15) != 0 || r[4] != 0 || r[5] != 1 || n < 12 + qsection ||
        memcmp(r + 12, q + 12, qsection) != 0)
        fail("wrong reply from %s: not the question asked", s->srv->text);
    if ((r[3] & 15) != 0)
        fail("wrong reply from %s: RCODE %u", s->srv->text, r[3] & 15u);
    if (r[2] & 0x02) {
        if (over_tcp)
            fail("wrong reply from %s: TC set over TCP", s->srv->text);
        return TRUNCATED;
    }
    if (r[6] == 0 && r[7] == 0)
        fail("wrong reply from %s: no answer", s->srv->text);
    return ANSWER;
}

static void finish(struct slot* s)
{
    close(s->fd);
    s->fd = -1;
    s->phase = FREE;
    TAILQ_REMOVE(&fifo, s, link);
}

static void start(struct slot* s, uint64_t now)
{
    char name[300];
    const int big = rng() % 100 < opt.big_share;
    const unsigned n = (unsigned)(rng() % opt.names);
    const uint16_t qtype = (rng() & 1) ? 28 : 1;
    s->srv = &opt.servers[rng() % opt.nservers];
    snprintf(name, sizeof name, "%s%u.%s", big ? set.big : set.small, n, opt.zone);
    write_query(s, name, qtype);

    s->fd = socket(s->srv->sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd < 0)
        fail("%s", fd_cause(errno));
    if (connect(s->fd, (const struct sockaddr*)&s->srv->sa, s->srv->len) != 0)
        fail("connect to %s: %s", s->srv->text, strerror(errno));
    if (send(s->fd, s->q + 2, s->qlen, 0) != (ssize_t)s->qlen)
        fail("send to %s: %s", s->srv->text, strerror(errno));
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = s};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev) != 0)
        fail("epoll_ctl: %s", fd_cause(errno));
    s->phase = UDP;
    fifo_push(s, now);
    count.started++;
}

/* The UDP-then-TCP sequence: one connection, the same query after its
 * length, the whole reply read, within a timeout of its own. Edge-triggered:
 * writable once connected, readable once the reply comes, one epoll_ctl. */
static void fall_back(struct slot* s, uint64_t now)
{
    close(s->fd);
    count.fallbacks++;
    s->fd = socket(s->srv->sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd < 0)
        fail("%s", fd_cause(errno));
    if (connect(s->fd, (const struct sockaddr*)&s->srv->sa, s->srv->len) != 0 &&
        errno != EINPROGRESS)
        fail("TCP connect to %s: %s", s->srv->text, strerror(errno));
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = s};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev) != 0)
        fail("epoll_ctl: %s", fd_cause(errno));
    if (!s->tcp && !(s->tcp = malloc(kTcpMax)))
        fail("out of memory");
    s->phase = TCP;
    s->wrote = 0;
    s->have = 0;
    TAILQ_REMOVE(&fifo, s, link);
    fifo_push(s, now);
}

static void on_udp(struct slot* s, uint64_t now)
{
    for (;;) {
        ssize_t n = recv(s->fd, udp_buf, sizeof udp_buf, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            fail("recv from %s: %s", s->srv->text, strerror(errno));
        }
        switch (check(s, udp_buf, (size_t)n, 0)) {
        case STRAY: count.stray++; continue;
        case ANSWER:
            count.answered++;
            finish(s);
            return;
        case TRUNCATED: fall_back(s, now); return;
        }
    }
}

static void on_tcp(struct slot* s, uint32_t events)
{
    if (!s->wrote && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        ssize_t n = send(s->fd, s->q, s->qlen + 2, MSG_NOSIGNAL);
        if (n != (ssize_t)(s->qlen + 2))
            fail("TCP write to %s: %s", s->srv->text, n < 0 ? strerror(errno) : "short write");
        s->wrote = 1;
    }
    for (;;) {
        if (s->have >= 2) {
            const size_t need = 2 + ((size_t)s->tcp[0] << 8 | s->tcp[1]);
            if (s->have > need)
                fail("TCP from %s: more octets than the reply's length", s->srv->text);
            if (s->have == need) {
                if (check(s, s->tcp + 2, s->have - 2, 1) != ANSWER)
                    fail("wrong reply from %s over TCP: another ID", s->srv->text);
                count.answered++;
                count.tcp_answered++;
                finish(s);
                return;
            }
        }
        ssize_t n = read(s->fd, s->tcp + s->have, kTcpMax - s->have);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            fail("TCP read from %s: %s", s->srv->text, strerror(errno));
        }
        if (n == 0)
            fail("TCP from %s: the server closed the connection before the reply", s->srv->text);
        s->have += (size_t)n;
    }
}

static void add_server(const char* text)
{
    char host[64];
    const char* colon;
    const char* port_text;
    struct server* sv;
    if (opt.nservers == kMaxServers)
        usage_error("--server: more than %d servers", kMaxServers);
    sv = &opt.servers[opt.nservers];
    if (text[0] == '[') {
        const char* close_bracket = strchr(text, ']');
        if (!close_bracket || close_bracket[1] != ':' ||
            (size_t)(close_bracket - text) >= sizeof host)
            usage_error("--server: '%s' is not ADDR:PORT or [ADDR6]:PORT", text);
        memcpy(host, text + 1, (size_t)(close_bracket - text - 1));
        host[close_bracket - text - 1] = 0;
        port_text = close_bracket + 2;
    } else {
        colon = strrchr(text, ':');
        if (!colon || (size_t)(colon - text) >= sizeof host)
            usage_error("--server: '%s' is not ADDR:PORT or [ADDR6]:PORT", text);
        memcpy(host, text, (size_t)(colon - text));
        host[colon - text] = 0;
        port_text = colon + 1;
    }
    char* end;
    unsigned long port = strtoul(port_text, &end, 10);
    if (*port_text == 0 || *end != 0 || port == 0 || port > 65535)
        usage_error("--server: '%s' has no port from 1 to 65535", text);
    memset(sv, 0, sizeof *sv);
    struct sockaddr_in* v4 = (struct sockaddr_in*)&sv->sa;
    struct sockaddr_in6* v6 = (struct sockaddr_in6*)&sv->sa;
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1 && text[0] != '[') {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127)
            usage_error("--server: '%s' is not a loopback address (127.0.0.0/8, ::1)", text);
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)port);
        sv->len = sizeof *v4;
    } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1 && text[0] == '[') {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            usage_error("--server: '%s' is not a loopback address (127.0.0.0/8, ::1)", text);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)port);
        sv->len = sizeof *v6;
    } else {
        usage_error("--server: '%s' is not an IPv4 or bracketed IPv6 literal", text);
    }
    snprintf(sv->text, sizeof sv->text, "%s", text);
    opt.nservers++;
}

static uint64_t number(const char* name, const char* text, uint64_t lo, uint64_t hi)
{
    char* end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != 0 || errno != 0 || v < lo || v > hi)
        usage_error("--%s: '%s' is not a number from %" PRIu64 " to %" PRIu64, name, text, lo, hi);
    return v;
}

/* Whether z is a zone that outbound_live's --zone takes too: labels of
 * letters, digits, '-' and '_', each of 1 to 63 octets, one optional final
 * dot, not the root, and at most 200 octets as given, which leaves room
 * for the labels put before it. The same rule as the live code's
 * dns_check_name (live/dns/dns_name.h), written here in C so that the
 * floor builds alone. */
static int is_zone(const char* z)
{
    const size_t n = strlen(z);
    const size_t text = n > 0 && z[n - 1] == '.' ? n - 1 : n;
    size_t label = 0;
    if (text == 0 || n > 200)
        return 0;
    for (size_t i = 0; i <= text; ++i) {
        const unsigned char c = (unsigned char)z[i];
        if (i < text && c != '.') {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_'))
                return 0;
            continue;
        }
        if (i == label || i - label > 63)
            return 0;
        label = i + 1;
    }
    return 1;
}

/* A count of the question set: 1 to 255, in decimal, no leading zero. */
static int set_number(const char* v, unsigned* out)
{
    const size_t len = strlen(v);
    if (len == 0 || len > 3 || v[0] == '0' || strspn(v, "0123456789") != len)
        return 0;
    *out = (unsigned)strtoul(v, NULL, 10);
    return *out <= 255;
}

/* The zone: 1 to 200 octets, labels of 1 to 63 of a-z, 0-9 and '-'. */
static int set_zone(const char* v)
{
    const size_t len = strlen(v);
    if (len == 0 || len > kZoneMax || strspn(v, "abcdefghijklmnopqrstuvwxyz0123456789-.") != len)
        return 0;
    for (const char* label = v;;) {
        const size_t n = strcspn(label, ".");
        if (n == 0 || n > 63)
            return 0;
        if (label[n] == 0)
            return 1;
        label += n + 1;
    }
}

/* A prefix of names: 1 to 16 letters a-z. */
static int set_prefix(const char* v)
{
    const size_t len = strlen(v);
    return len >= 1 && len <= kPrefixMax && strspn(v, "abcdefghijklmnopqrstuvwxyz") == len;
}

/* Reads the question set from path into set, by the rules its file
 * states; a fault in it ends the program, naming the line and the cause. */
static void read_question_set(const char* path)
{
    static const char* const keys[] = {"count", "zone", "small", "big", "big_records"};
    enum { kKeys = sizeof keys / sizeof keys[0] };
    FILE* f = fopen(path, "r");
    if (!f)
        fail("question set %s: not a readable file (%s)", path, strerror(errno));
    char* line = NULL;
    size_t cap = 0, at = 0;
    unsigned seen = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) >= 0) {
        at++;
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = 0;
        if (line[0] == '#' || strspn(line, " \t") == (size_t)len)
            continue;
        char* eq = strchr(line, '=');
        const size_t klen = eq ? (size_t)(eq - line) : 0;
        if (klen == 0 || strspn(line, "abcdefghijklmnopqrstuvwxyz_") != klen)
            fail("question set %s:%zu: not KEY=VALUE", path, at);
        *eq = 0;
        const char* v = eq + 1;
        size_t k = 0;
        while (k < kKeys && strcmp(keys[k], line) != 0)
            k++;
        if (k == kKeys)
            fail("question set %s:%zu: unknown key '%s'", path, at, line);
        if (seen & 1u << k)
            fail("question set %s:%zu: %s given twice", path, at, line);
        seen |= 1u << k;
        /* Each value is checked before it is kept; the texts fit. */
        int ok = 0;
        switch (k) {
        case 0: ok = set_number(v, &set.count); break;
        case 1: ok = set_zone(v); break;
        case 2:
        case 3: ok = set_prefix(v); break;
        default: ok = set_number(v, &set.big_records); break;
        }
        if (!ok && (k == 0 || k == kKeys - 1))
            fail("question set %s:%zu: %s '%s' is not a whole number from 1 to 255", path, at, line,
                 v);
        if (!ok && k == 1)
            fail("question set %s:%zu: zone '%s' is not a name of 1 to 200 octets (labels of 1 to "
                 "63 of a-z, 0-9, -)",
                 path, at, v);
        if (!ok)
            fail("question set %s:%zu: %s '%s' is not 1 to 16 letters a-z", path, at, line, v);
        char* keep = k == 1 ? set.zone : k == 2 ? set.small : k == 3 ? set.big : NULL;
        if (keep)
            memcpy(keep, v, strlen(v) + 1);
    }
    if (ferror(f))
        fail("question set %s: not a readable file (%s)", path, strerror(errno));
    free(line);
    fclose(f);
    for (size_t k = 0; k < kKeys; ++k)
        if (!(seen & 1u << k))
            fail("question set %s: no %s", path, keys[k]);
    if (strcmp(set.small, set.big) == 0)
        fail("question set %s: small and big are both '%s'", path, set.big);
}

static void parse(int argc, char** argv)
{
    static const struct option longs[] = {{"server", required_argument, NULL, 's'},
                                          {"queries", required_argument, NULL, 'n'},
                                          {"concurrency", required_argument, NULL, 'c'},
                                          {"timeout-ms", required_argument, NULL, 't'},
                                          {"seconds", required_argument, NULL, 'S'},
                                          {"big-share", required_argument, NULL, 'b'},
                                          {"names", required_argument, NULL, 'k'},
                                          {"zone", required_argument, NULL, 'z'},
                                          {"seed", required_argument, NULL, 'r'},
                                          {"question-set", required_argument, NULL, 'Q'},
                                          {"help", no_argument, NULL, 'h'},
                                          {NULL, 0, NULL, 0}};
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "h", longs, NULL)) != -1) {
        switch (c) {
        case 's': add_server(optarg); break;
        case 'n': opt.queries = number("queries", optarg, 1, UINT64_MAX / 2); break;
        case 'c': opt.concurrency = number("concurrency", optarg, 1, kMaxConcurrency); break;
        case 't': opt.timeout_ms = number("timeout-ms", optarg, 1, 600000); break;
        case 'S': opt.seconds = number("seconds", optarg, 1, 86400); break;
        case 'b': opt.big_share = number("big-share", optarg, 0, 100); break;
        case 'k': opt.names = number("names", optarg, 1, 255); break;
        case 'r': opt.seed = number("seed", optarg, 0, UINT64_MAX); break;
        case 'Q': opt.question_set = optarg; break;
        case 'z':
            if (!is_zone(optarg))
                usage_error("--zone: '%s' is not a zone: labels of 1 to 63 letters, digits, '-' or "
                            "'_', 200 octets at most",
                            optarg);
            opt.zone = optarg;
            break;
        case 'h':
            printf("usage: floor --server ADDR:PORT ... [--queries N] [--concurrency C]\n"
                   "             [--timeout-ms T] [--seconds S] [--big-share P] [--names K]\n"
                   "             [--zone Z] [--seed S] [--question-set FILE]\n");
            exit(0);
        default: usage_error("unknown option or missing value: '%s'", argv[optind - 1]);
        }
    }
    if (optind != argc)
        usage_error("unexpected argument '%s'", argv[optind]);
    if (opt.nservers == 0)
        usage_error("no --server");
    read_question_set(opt.question_set);
    if (opt.names == 0)
        opt.names = set.count;
    if (!opt.zone)
        opt.zone = set.zone;
    rng_state = (opt.seed * 0x9E3779B97F4A7C15u) | 1; /* xorshift needs a state other than 0 */
}

static double cpu_seconds(struct timeval tv)
{
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char** argv)
{
    parse(argc, argv);

    /* Every query in flight holds a descriptor; take what the hard limit
     * allows, and say so up front when it is not enough. */
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < opt.concurrency + 16)
        fail("out of descriptors: concurrency %" PRIu64 " needs %" PRIu64 ", descriptor limit %llu",
             opt.concurrency, opt.concurrency + 16, (unsigned long long)rl.rlim_cur);

    const size_t nslots = opt.concurrency < opt.queries ? opt.concurrency : opt.queries;
    struct slot* slots = calloc(nslots, sizeof *slots);
    struct slot** free_slots = malloc(nslots * sizeof *free_slots);
    struct epoll_event* events = malloc(nslots * sizeof *events);
    if (!slots || !free_slots || !events)
        fail("out of memory for %zu slots", nslots);
    size_t nfree = nslots;
    for (size_t i = 0; i < nslots; ++i) {
        slots[i].fd = -1;
        free_slots[i] = &slots[nslots - 1 - i];
    }
    ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        fail("epoll_create1: %s", fd_cause(errno));

    const uint64_t t0 = now_ns();
    const uint64_t t_end = t0 + opt.seconds * 1000000000u;
    uint64_t now = t0;
    int out_of_time = 0;
    for (;;) {
        while (nfree > 0 && count.started < opt.queries && !out_of_time)
            start(free_slots[--nfree], now);
        if (nfree == nslots)
            break;
        int wait_ms = 0;
        if (TAILQ_FIRST(&fifo)->deadline > now)
            wait_ms = (int)((TAILQ_FIRST(&fifo)->deadline - now + 999999) / 1000000);
        if (!out_of_time && t_end > now && (uint64_t)wait_ms > (t_end - now) / 1000000 + 1)
            wait_ms = (int)((t_end - now) / 1000000 + 1);
        int n = epoll_wait(ep, events, (int)nslots, wait_ms);
        if (n < 0 && errno != EINTR)
            fail("epoll_wait: %s", strerror(errno));
        now = now_ns();
        for (int i = 0; i < n; ++i) {
            struct slot* s = events[i].data.ptr;
            if (s->phase == UDP)
                on_udp(s, now);
            else if (s->phase == TCP)
                on_tcp(s, events[i].events);
            if (s->phase == FREE)
                free_slots[nfree++] = s;
        }
        while (!TAILQ_EMPTY(&fifo) && (TAILQ_FIRST(&fifo)->deadline <= now || out_of_time)) {
            struct slot* s = TAILQ_FIRST(&fifo);
            if (!out_of_time)
                count.timeouts++;
            finish(s);
            free_slots[nfree++] = s;
        }
        if (now >= t_end)
            out_of_time = 1;
    }
    const double wall = (double)(now - t0) / 1e9;

    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const uint64_t done = count.answered + count.timeouts;
    const double per = done ? 1e6 / (double)done : 0;
    const double user = cpu_seconds(ru.ru_utime), sys = cpu_seconds(ru.ru_stime);
    printf("== floor: %" PRIu64 " queries, concurrency %" PRIu64 ", %zu servers, big share %" PRIu64
           "%% ==\n",
           opt.queries, opt.concurrency, opt.nservers, opt.big_share);
    printf("queries answered:             %" PRIu64 "\n", count.answered);
    printf("tcp fallbacks:                %" PRIu64 "\n", count.fallbacks);
    printf("tcp replies:                  %" PRIu64 "\n", count.tcp_answered);
    printf("timeouts:                     %" PRIu64 "\n", count.timeouts);
    printf("stray datagrams:              %" PRIu64 "\n", count.stray);
    printf("seconds:                      %.3f\n", wall);
    printf("serviced queries per second:  %.0f\n", wall > 0 ? (double)done / wall : 0.0);
    printf("cpu user per query:           %.2f us\n", user * per);
    printf("cpu sys per query:            %.2f us\n", sys * per);
    printf("cpu per query:                %.2f us\n", (user + sys) * per);
    if (out_of_time)
        fail("time limit of %" PRIu64 " s reached with %" PRIu64 " of %" PRIu64 " queries done",
             opt.seconds, done, opt.queries);
    for (size_t i = 0; i < nslots; ++i)
        free(slots[i].tcp);
    free(events);
    free(free_slots);
    free(slots);
    close(ep);
    return 0;
}
