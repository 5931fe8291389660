/*
 * Checks the text helpers and the Windows command line builder against tables of inputs and exact
 * results. Decoding and quoting are parameterised, so each row runs as a test of its own, named by
 * its index; splitting is checked in plain tests.
 */
#include "platform/text.hpp"
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

namespace ambrell {
namespace {

struct LossyCase {
  std::string input;
  std::string decoded;
};

// Cases are named by the test's name generator; this keeps gtest from dumping bytes.
[[maybe_unused]] void PrintTo(const LossyCase&, std::ostream* os) {
  *os << "case";
}

class Utf8LossyTest : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8LossyTest, ReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(decodeUtf8Lossy(GetParam().input), GetParam().decoded);
}

// U+FFFD, the replacement character, encoded as UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

// One replacement stands for the longest valid start of a sequence: E4 B8 before "x" gives one,
// while C0 AF gives two, as C0 can't start a sequence. F4 90 lies above U+10FFFF, so all four
// bytes are replaced singly. Literals break after an escape where the next letter, such as "b",
// would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8LossyTest,
    ::testing::Values(LossyCase{"plain ascii", "plain ascii"},
                      LossyCase{"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
                      LossyCase{"a\xFF"
                                "b",
                                "a" + fffd + "b"},
                      LossyCase{"\xC0\xAF", fffd + fffd},             // overlong
                      LossyCase{"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
                      LossyCase{"\xE4\xB8"
                                "x",
                                fffd + "x"},  // truncated
                      LossyCase{"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
                      LossyCase{"end\xE4", "end" + fffd},
                      LossyCase{std::string("nul\0in", 6), std::string("nul\0in", 6)}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(SplitTest, SplitsAtRunsOfUnicodeWhitespace) {
  using Pieces = std::vector<std::string_view>;
  // Blanks at either end yield no empty pieces.
  EXPECT_EQ(splitAtWhitespace("  TCP \t 0.0.0.0:1   LISTENING  12 "),
            (Pieces{"TCP", "0.0.0.0:1", "LISTENING", "12"}));
  // An ideographic space and a no-break space separate fields as well.
  EXPECT_EQ(splitAtWhitespace("a\xE3\x80\x80"
                              "b\xC2\xA0"
                              "c"),
            (Pieces{"a", "b", "c"}));
  EXPECT_EQ(splitAtWhitespace(" \t "), Pieces{});
}

TEST(SplitTest, SplitsLinesAndDropsTheirCarriageReturn) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(splitLines("a\r\nb\nc\r"), (Lines{"a", "b", "c"}));
  // Only one carriage return is dropped per line, and text after the last newline counts as a line
  // even when empty.
  EXPECT_EQ(splitLines("a\r\r\n"), (Lines{"a\r", ""}));
}

struct CommandLineCase {
  std::vector<std::string> args;
  std::string line;
};

[[maybe_unused]] void PrintTo(const CommandLineCase&, std::ostream* os) {
  *os << "case";
}

class WindowsCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(WindowsCommandLineTest, QuotesSoThatTheRuntimeSplitsBackTheSameArguments) {
  EXPECT_EQ(platform::windowsCommandLine(GetParam().args), GetParam().line);
}

// Backslashes double only in front of a quote: a\"b c becomes a\\\"b c, two for the backslash and
// one to escape the quote. A trailing one doubles too when the argument is quoted, or it would
// escape the closing quote. An empty argument needs "" so as not to vanish.
INSTANTIATE_TEST_SUITE_P(
    Arguments, WindowsCommandLineTest,
    ::testing::Values(
        CommandLineCase{{R"(C:\Program Files\Ambrell\skeinlet.exe)", "-L", "127.0.0.1:49999"},
                        R"("C:\Program Files\Ambrell\skeinlet.exe" -L 127.0.0.1:49999)"},
        CommandLineCase{{"a", ""}, R"(a "")"}, CommandLineCase{{R"(say "hi")"}, R"("say \"hi\"")"},
        CommandLineCase{{R"(back\slash)"}, R"(back\slash)"},
        CommandLineCase{{R"(dir with blank\)"}, R"("dir with blank\\")"},
        CommandLineCase{{R"(a\"b c)"}, R"("a\\\"b c")"},
        CommandLineCase{{"tab\there"}, "\"tab\there\""}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace ambrell
