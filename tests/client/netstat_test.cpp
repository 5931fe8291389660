/*
 * Checks how the ids of processes listening on a port are picked out of netstat's text output. One
 * group tests the parser for a single id field, the other feeds whole outputs to the line scanner
 * and compares the ids in the order of their lines. The inputs are fixed strings, so no netstat is
 * run and no port is opened.
 */
#include "platform/netstat.hpp"

#include <gtest/gtest.h>

namespace ambrell::platform {
namespace {

// `id` is nullopt where the field must be rejected as a whole, not read up to the first bad
// character.
struct ProcessIdCase {
  const char* field;
  std::optional<std::uint32_t> id;
};

// Cases are named by the test's name generator; this keeps gtest from dumping bytes.
[[maybe_unused]] void PrintTo(const ProcessIdCase&, std::ostream* os) {
  *os << "case";
}

class ProcessIdTest : public ::testing::TestWithParam<ProcessIdCase> {};

TEST_P(ProcessIdTest, ReadsUnsigned32BitDecimal) {
  EXPECT_EQ(parseProcessId(GetParam().field), GetParam().id) << GetParam().field;
}

// 4294967295 is the largest 32-bit value and one more is refused, not wrapped to 0. One leading
// plus and leading zeros are accepted; a minus, a second plus, an empty field or trailing
// characters are not.
INSTANTIATE_TEST_SUITE_P(
    Fields, ProcessIdTest,
    ::testing::Values(ProcessIdCase{"5120", 5120u}, ProcessIdCase{"+42", 42u},
                      ProcessIdCase{"0", 0u}, ProcessIdCase{"4294967295", 4294967295u},
                      ProcessIdCase{"004", 4u}, ProcessIdCase{"4294967296", std::nullopt},
                      ProcessIdCase{"99999999999999999999", std::nullopt},
                      ProcessIdCase{"abc", std::nullopt}, ProcessIdCase{"-5", std::nullopt},
                      ProcessIdCase{"", std::nullopt}, ProcessIdCase{"+", std::nullopt},
                      ProcessIdCase{"++4", std::nullopt}, ProcessIdCase{"12a", std::nullopt},
                      ProcessIdCase{"1 2", std::nullopt}),
    [](const auto& info) { return std::to_string(info.index); });

struct NetstatCase {
  const char* name;
  std::string output;
  std::vector<std::uint32_t> ids;
};

[[maybe_unused]] void PrintTo(const NetstatCase&, std::ostream* os) {
  *os << "case";
}

class NetstatTest : public ::testing::TestWithParam<NetstatCase> {};

// The port is fixed at 49999, so outputs naming other ports serve as the cases that must not
// match.
TEST_P(NetstatTest, ListsTheOwnersOfListenersOnThePort) {
  EXPECT_EQ(listeningProcessIds(GetParam().output, "49999"), GetParam().ids);
}

// Opens with blank lines and column titles, which must yield no id even though they come before a
// matching line.
const std::string header =
    "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        "
    "State           PID\r\n";

// A line needs the port, TCP and the exact word LISTENING. The port also counts in the foreign
// column, as the case with id 3 shows. Bad ids are skipped without ending the scan, and duplicates
// are kept, so {9, 9} is right. In the localised case U+3000 and U+00A0 separate fields like
// blanks. Its literals are split because a hex escape takes in all hex digits that follow:
// "\x80127" would be one escape.
INSTANTIATE_TEST_SUITE_P(
    Outputs, NetstatTest,
    ::testing::Values(
        NetstatCase{"listener",
                    header + "  TCP    127.0.0.1:49999        0.0.0.0:0              LISTENING"
                             "       5120\r\n",
                    {5120}},
        NetstatCase{"any_local_address_and_ipv6",
                    "  TCP    0.0.0.0:49999   0.0.0.0:0   LISTENING   7\n"
                    "  TCP    [::]:49999      [::]:0      LISTENING   8\n",
                    {7, 8}},
        NetstatCase{"connected_and_datagram_sockets_pass",
                    "  TCP    127.0.0.1:49999  127.0.0.1:50123  ESTABLISHED  5120\n"
                    "  UDP    127.0.0.1:49999  *:*                           5120\n",
                    {}},
        NetstatCase{"other_port", "  TCP    127.0.0.1:39999  0.0.0.0:0  LISTENING  1\n", {}},
        NetstatCase{"port_as_foreign_address",
                    "  TCP    127.0.0.1:1234  10.0.0.1:49999  LISTENING  3\n",
                    {3}},
        NetstatCase{"unreadable_last_fields_skipped",
                    "  TCP  127.0.0.1:49999  0.0.0.0:0  LISTENING  abc\n"
                    "  TCP  127.0.0.1:49999  0.0.0.0:0  LISTENING  -5\n"
                    "  TCP  127.0.0.1:49999  0.0.0.0:0  LISTENING  4294967296\n"
                    "  TCP  127.0.0.1:49999  0.0.0.0:0  LISTENING  +42\n",
                    {42}},
        NetstatCase{"same_process_twice",
                    "  TCP  127.0.0.1:49999  0.0.0.0:0  LISTENING  9\r\n"
                    "  TCP  [::1]:49999  [::]:0  LISTENING  9\r\n",
                    {9, 9}},
        NetstatCase{
            "case_sensitive_state", "  TCP  127.0.0.1:49999  0.0.0.0:0  listening  9\n", {}},
        NetstatCase{"no_final_line_feed", "TCP 127.0.0.1:49999 0.0.0.0:0 LISTENING 11", {11}},
        NetstatCase{"localised_blanks_and_bad_bytes",
                    "  TCP\xE3\x80\x80"
                    "127.0.0.1:49999\xFF  0.0.0.0:0  LISTENING\xC2\xA0"
                    "12\r\n",
                    {12}},
        NetstatCase{"empty_output", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ambrell::platform
