/* SPDX-License-Identifier: BSD-2-Clause */
// The numbers of the DNS message layout that the live example's code
// reads and writes, each named once here. The tests keep their own
// values, taken from the RFCs, and do not include this header: they check
// the code against the RFCs, not against itself.
#ifndef EXAMPLES_LIVE_DNS_LAYOUT_H
#define EXAMPLES_LIVE_DNS_LAYOUT_H

#include <cstddef>
#include <cstdint>

// The fixed header (RFC 1035, 4.1.1): ID, flags, then the four section
// counts, two octets each, at these offsets.
constexpr std::size_t dns_header_size = 12;
constexpr std::size_t dns_id_at = 0;
constexpr std::size_t dns_flags_at = 2;
constexpr std::size_t dns_qdcount_at = 4;
constexpr std::size_t dns_ancount_at = 6;
constexpr std::size_t dns_nscount_at = 8;
constexpr std::size_t dns_arcount_at = 10;

// The flags word, high bit first:
//   QR | opcode (4 bits) | AA | TC | RD | RA | Z AD CD | RCODE (4 bits)
constexpr unsigned dns_flag_qr = 0x8000;
constexpr unsigned dns_flag_tc = 0x0200;
constexpr unsigned dns_opcode_shift = 11;
constexpr unsigned dns_opcode_mask = 0xf;
constexpr unsigned dns_opcode_query = 0;
constexpr unsigned dns_rcode_mask = 0xf;

// RCODEs (RFC 1035, 4.1.1).
constexpr int dns_rcode_noerror = 0;
constexpr int dns_rcode_formerr = 1;
constexpr int dns_rcode_servfail = 2;
constexpr int dns_rcode_nxdomain = 3;
constexpr int dns_rcode_notimp = 4;
constexpr int dns_rcode_refused = 5;
constexpr int dns_rcode_badvers = 16;   // RFC 6891, 9: read whole, with the OPT's bits
constexpr int dns_rcode_badcookie = 23; // RFC 7873, 8: read whole too

// Names (RFC 1035, 4.1.4): a label's first octet has its two high bits
// clear and gives the label's length, at most dns_max_label; both set, it
// starts a pointer whose other 14 bits are an offset into the message.
// The other two kinds are reserved.
constexpr unsigned dns_label_kind_mask = 0xc0;
constexpr unsigned dns_label_pointer = 0xc0;
constexpr std::size_t dns_max_label = 63;
// A name spelled out, its labels' length octets and the root label among
// them, takes at most this many octets (RFC 1035, 3.1).
constexpr std::size_t dns_max_name = 255;

// What follows a question's name (type, class) and a record's owner
// (type, class, TTL, RDLENGTH), and where each field is past the name.
constexpr std::size_t dns_question_fixed_size = 4;
constexpr std::size_t dns_rr_fixed_size = 10;
constexpr std::size_t dns_type_at = 0;
constexpr std::size_t dns_class_at = 2;
constexpr std::size_t dns_ttl_at = 4;
constexpr std::size_t dns_rdlength_at = 8;

// Types and classes (RFC 1035, 3.2.2 and 3.2.4; RFC 3596; RFC 6891).
constexpr int dns_type_a = 1;
constexpr int dns_type_cname = 5;
constexpr int dns_type_aaaa = 28;
constexpr int dns_type_opt = 41;
constexpr int dns_class_in = 1;

// EDNS(0) (RFC 6891, 6.1.1 and 6.1.3): a message has at most one OPT
// record, in its additional section, owned by the root. Its TTL holds the upper 8 bits
// of the 12-bit RCODE in its high octet; the header's 4 bits are the
// lower ones.
constexpr unsigned dns_opt_ttl_rcode_shift = 24;
constexpr unsigned dns_extended_rcode_shift = 4;
// DO (RFC 3225, 3): the high bit of the flags, the TTL's last two octets;
// here within the first of them.
constexpr unsigned char dns_opt_flag_do = 0x80;

// The UDP payload size that queries advertise in their OPT record: small
// enough not to be fragmented on common paths.
constexpr std::uint16_t dns_edns_udp_size = 1232;

// An EDNS option (RFC 6891, 6.1.2) is its code, its length, then its
// data, two octets each for the first two. edns-tcp-keepalive (RFC 7828)
// is sent empty by a client over TCP, and answered by a server with two
// octets: how long it keeps an idle connection, in units of 100 ms.
constexpr std::size_t dns_option_fixed_size = 4;
constexpr unsigned dns_option_tcp_keepalive = 11;
constexpr unsigned dns_keepalive_unit_ms = 100;

// The COOKIE option (RFC 7873, 4): a client cookie of 8 octets, then, in
// a reply or in a query to a server that has given one, the server
// cookie of 8 to 32 octets; any other length is malformed.
constexpr unsigned dns_option_cookie = 10;
constexpr std::size_t dns_client_cookie_size = 8;
constexpr std::size_t dns_server_cookie_min = 8;
constexpr std::size_t dns_server_cookie_max = 32;
constexpr std::size_t dns_cookie_max = dns_client_cookie_size + dns_server_cookie_max;

// Room for one datagram read from a server: above dns_edns_udp_size, so
// that a reply larger than advertised is read whole, not cut short.
constexpr std::size_t dns_udp_read_size = 4096;

// Over TCP (RFC 1035, 4.2.2) each message follows its length, two octets
// in network order, so a message has at most dns_max_message octets.
constexpr std::size_t dns_tcp_length_octets = 2;
constexpr std::size_t dns_max_message = 0xffff;

// Room for one read from a TCP connection: a message and its length at
// the least, so that a read takes what the socket holds, however many
// messages, rather than one message part at a time.
constexpr std::size_t dns_tcp_read_size = 65536;

#endif
