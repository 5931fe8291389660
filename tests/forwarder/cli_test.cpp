// The forwarder's command line: listing, banner, exit statuses and what reaches standard error.
#include "forwarder.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

namespace skeintest {
namespace {

// Runs the built binary with different argument lists and checks its exit status and output, or
// that it comes up ready. The text below is compared byte for byte, tabs included, both as the
// whole output when no option is read and as the tail of each usage message. A changed option or
// help string in the program therefore needs the same change here. Cases that should finish go
// through runToEnd, while the last test holds a running Forwarder instead.
const std::string listing =
    "  -F value\n"
    "    \tforward address, can make a forward chain\n"
    "  -L value\n"
    "    \tlisten address, can listen on multiple ports\n"
    "  -V\tprint version\n"
    "  -alsologtostderr\n"
    "    \tlog to standard error as well as files\n"
    "  -log_backtrace_at value\n"
    "    \twhen logging hits line file:N, emit a stack trace\n"
    "  -log_dir string\n"
    "    \tIf non-empty, write log files in this directory\n"
    "  -logtostderr\n"
    "    \tlog to standard error instead of files\n"
    "  -stderrthreshold value\n"
    "    \tlogs at or above this threshold go to stderr (default 2)\n"
    "  -v value\n"
    "    \tlog level for V logs\n"
    "  -vmodule value\n"
    "    \tcomma-separated list of pattern=N settings for file-filtered logging\n";

TEST(CommandLine, ListingWhenNoOptionIsGiven) {
  // Parsing stops at the first argument that is not an option, so "x" hides the -L behind it and a
  // lone "-" acts like an empty list.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"x", "-L", ":8080"}, {"-"}}) {
    auto r = runToEnd(skeinletBinary(), args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, listing);
  }
}

TEST(CommandLine, BannerTakesPrecedence) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-V"}, {"--V"}, {"-V=true"}, {"-V", "-L", "127.0.0.1:1"}, {"-L", ":1", "-V"}}) {
    auto r = runToEnd(skeinletBinary(), args);
    EXPECT_EQ(r.status, 0);
    // Only the start and the closing parenthesis are fixed, leaving the text between them free to
    // vary.
    EXPECT_TRUE(r.output.starts_with("skeinlet 2.1 (")) << r.output;
    EXPECT_TRUE(r.output.ends_with(")\n")) << r.output;
  }
}

TEST(CommandLine, NoListenNodeEndsWithStatusOne) {
  // These lists all parse. -V=false asks for no banner yet still counts as an option, so the
  // result is this error and not the listing. The last two do pass -L, but with values that yield
  // no listen node.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-V=false"},
                                                                {"-F", "socks://1.2.3.4:1080"},
                                                                {"-v", "2"},
                                                                {"-logtostderr"},
                                                                {"-L", ":8080/x://y"},
                                                                {"-L=http://[::1"}}) {
    auto r = runToEnd(skeinletBinary(), args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.output.find("no listen addr"), std::string::npos) << r.output;
  }
}

TEST(CommandLine, ParseFailuresEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the parser's line before the usage; empty for help
  } cases[] = {
      {{"-L"}, "flag needs an argument: -L\n"},
      {{"-L", ":1", "-F"}, "flag needs an argument: -F\n"},
      {{"-nosuch"}, "flag provided but not defined: -nosuch\n"},
      {{"-V=maybe"}, "invalid boolean value \"maybe\" for -V: parse error\n"},
      {{"-v", "x"}, "invalid value \"x\" for flag -v: parse error\n"},
      {{"---L", ":1"}, "bad flag syntax: ---L\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    auto r = runToEnd(skeinletBinary(), c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    // Help requests have an empty message, so their output starts at the usage line, yet they
    // still exit with 2.
    EXPECT_EQ(r.output, c.message + "Usage of skeinlet:\n" + listing) << c.args[0];
  }
}

TEST(CommandLine, ListenersThatCannotOpenEndTheProcessQuietly) {
  // Must outlive the loop so that its port stays occupied.
  Origin taken([](Socket&) {});
  std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  // An address without a port, an occupied port, then both together. Unlike a missing listen node,
  // these exit with 0.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-L", "127.0.0.1"}, {"-L", busy}, {"-L", busy, "-L", "127.0.0.1"}}) {
    auto r = runToEnd(skeinletBinary(), args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
  }
}

TEST(CommandLine, ValueForms) {
  // A value after "=", as the next argument, with one or two dashes; "--" ends the options.
  int port = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // In the last list "--" keeps -V from being read; otherwise the banner would print and the
  // process would end.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-L=" + addr}, {"--L", addr}, {"--L=" + addr, "--", "-V"}}) {
    // Destroyed at the end of each pass, before the next one reuses the port.
    Forwarder f(args, port);
    EXPECT_TRUE(f.ready()) << args[0];
  }
}

}  // namespace
}  // namespace skeintest
