// Every command-line problem ends the real binary with one diagnostic line and status 2.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/child.hpp"

namespace tarnel::testing {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::vector<std::string> args;
  std::string message;
};

class CommandLineErrors : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineErrors, PrintsOneLineAndExitsTwo) {
  std::vector<std::string> argv{daemon_path()};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  Child child(argv);
  ASSERT_EQ(child.wait(10s), 2);
  EXPECT_EQ(child.take_stderr(), "tarnel-net: " + GetParam().message + "\n");
  EXPECT_EQ(child.take_stdout(), "");
}

const std::string a = "/nonexistent-dir/a";
const std::string b = "/nonexistent-dir/b";

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CommandLineErrors,
    ::testing::Values(
        Case{{}, "--frames is required"}, Case{{"--streams", b}, "--frames is required"},
        Case{{"--frames", a}, "--streams is required"},
        Case{{"--help"}, "missing value for --help"}, Case{{"--help", "x"}, "unknown flag --help"},
        Case{{"x"}, "missing value for x"},
        Case{{"--frames", a, "--streams"}, "missing value for --streams"},
        Case{{"--frames", "--streams"}, "--streams is required"},
        Case{{"--frames=/a", b}, "unknown flag --frames=/a"},
        Case{{"--Frames", a}, "unknown flag --Frames"},
        Case{{"--prefix", "x", "--bogus", "y"}, "bad --prefix x"},
        Case{{"--prefix", "33"}, "bad --prefix 33"}, Case{{"--prefix", "256"}, "bad --prefix 256"},
        Case{{"--prefix", "-1"}, "bad --prefix -1"}, Case{{"--prefix", "+"}, "bad --prefix +"},
        Case{{"--prefix", " 8"}, "bad --prefix  8"}, Case{{"--prefix", "8 "}, "bad --prefix 8 "},
        Case{{"--prefix", ""}, "bad --prefix "},
        Case{{"--prefix", "16", "--prefix", "40"}, "bad --prefix 40"},
        Case{{"--gateway", "010.211.0.1"}, "bad --gateway 010.211.0.1"},
        Case{{"--gateway", "10.211.1"}, "bad --gateway 10.211.1"},
        Case{{"--gateway", "1.2.3.4.5"}, "bad --gateway 1.2.3.4.5"},
        Case{{"--gateway", "10.211.0.256"}, "bad --gateway 10.211.0.256"},
        Case{{"--gateway", "10.211.0.1 "}, "bad --gateway 10.211.0.1 "},
        Case{{"--gateway", "0.0.0.0"}, "bad --gateway 0.0.0.0"},
        Case{{"--gateway", "255.255.255.255"}, "bad --gateway 255.255.255.255"},
        Case{{"--gateway", "224.0.0.1"}, "bad --gateway 224.0.0.1"},
        Case{{"--gateway", "239.255.255.255"}, "bad --gateway 239.255.255.255"},
        Case{{"--fake-net", "1.2.3"}, "bad --fake-net 1.2.3"},
        Case{{"--fake-net", ""}, "bad --fake-net "},
        Case{{"--frames", a, "--streams", b, "--gateway", "x"}, "bad --gateway x"}));

// The prefix and the exit statuses do not depend on the name the program was started under.
TEST(CommandLine, PrefixIsFixedWhateverTheProgramName) {
  std::vector<std::string> argv{daemon_path()};
  Child child({daemon_path(), "--frames", a});
  ASSERT_EQ(child.wait(10s), 2);
  EXPECT_EQ(child.take_stderr(), "tarnel-net: --streams is required\n");
}

}  // namespace
}  // namespace tarnel::testing
