// DNS as a Linux guest's own resolvers meet it. dig and the C library's resolver (getent, curl)
// run in the guest namespace and ask the daemon's server at the gateway, which answers every A
// question from the fake pool in the order names are first seen. Each test starts a fresh daemon,
// so the pool hands out 10.212.0.1, .2, ... from the first query of the test on. dns-probe sends
// what no resolver sends (the Z bit, a burst of queries at once, the whole pool's worth of names
// in a second or two) and shows the replies byte for byte. The namespace's only link ends at the
// daemon, so even a query to another resolver's address is answered by it (port-unreachable).

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "guest/guest_fixture.hpp"

namespace tarnel::guest {
namespace {

constexpr Millis guest_timeout{20000};
constexpr Millis log_timeout{5000};
const std::string dig_base = "dig +time=2 +tries=2 ";

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// One record of dig's answer section: "owner TTL CLASS TYPE DATA".
struct Record {
  std::string owner;
  std::string ttl;
  std::string klass;
  std::string type;
  std::string data;
};

std::vector<Record> answer_records(const std::string& dig_output) {
  std::vector<Record> out;
  for (const auto& line : lines(dig_output)) {
    if (line[0] == ';') continue;
    auto w = words(line);
    if (w.size() == 5) out.push_back({w[0], w[1], w[2], w[3], w[4]});
  }
  return out;
}

// A DNS query as bytes, written out as hex for dns-probe: one question for `name` (dotted, no
// escapes), class IN.
std::string query_hex(std::uint16_t id, std::uint16_t flags, const std::string& name,
                      std::uint16_t qtype) {
  // The header: the id, the flags, one question, no records.
  std::vector<std::uint8_t> bytes(12, 0);
  bytes[0] = std::uint8_t(id >> 8);
  bytes[1] = std::uint8_t(id);
  bytes[2] = std::uint8_t(flags >> 8);
  bytes[3] = std::uint8_t(flags);
  bytes[5] = 1;
  std::istringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) {
    bytes.push_back(static_cast<std::uint8_t>(label.size()));
    bytes.insert(bytes.end(), label.begin(), label.end());
  }
  bytes.insert(bytes.end(), {0, std::uint8_t(qtype >> 8), std::uint8_t(qtype), 0, 1});
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (auto byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0xf];
  }
  return hex;
}

// The fake pool's address at `offset` with the daemon's default base, 10.212.0.0.
std::string pool_address(int offset) {
  return "10.212." + std::to_string(offset >> 8) + "." + std::to_string(offset & 0xff);
}

constexpr int pool_size = 65534;

class DnsGuestTest : public GuestTest {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    if (!require_daemon()) return;
    ASSERT_TRUE(start_daemon());
  }

  RunResult guest(const std::vector<std::string>& argv) {
    return run_in_guest(argv, guest_timeout);
  }

  std::string guest_ok(const std::string& command) {
    RunResult result = run_in_guest(command, guest_timeout);
    EXPECT_EQ(result.status, 0) << command << ": " << result.output;
    return result.output;
  }

  // dig's answer records for one A question to the gateway, asked as `name` is spelt.
  std::vector<Record> dig_a(const std::string& name) {
    RunResult result =
        guest({"dig", "+time=2", "+tries=2", "+noall", "+answer", "@10.211.0.1", name, "A"});
    EXPECT_EQ(result.status, 0) << name << ": " << result.output;
    return answer_records(result.output);
  }

  // The one address dig gets for `name`, or "" (after a failure) when it gets another number.
  std::string address_of(const std::string& name) {
    auto records = dig_a(name);
    EXPECT_EQ(records.size(), 1u) << name;
    return records.size() == 1 ? records[0].data : "";
  }

  // dns-probe's output lines for the datagrams, sent to the gateway's port 53.
  std::vector<std::string> probe(const std::vector<std::string>& datagrams) {
    std::vector<std::string> argv = {helper_path("dns-probe"), gateway_addr, "53"};
    argv.insert(argv.end(), datagrams.begin(), datagrams.end());
    RunResult result = guest(argv);
    EXPECT_EQ(result.status, 0) << result.output;
    return lines(result.output);
  }

  // The address each of the names PREFIX1.example ... PREFIXcount.example got, asked in order.
  std::vector<std::string> ask_names(const std::string& prefix, int count) {
    RunResult result = run_in_guest(
        {helper_path("dns-probe"), gateway_addr, "53", "--names", prefix, std::to_string(count)},
        Millis{90000});
    EXPECT_EQ(result.status, 0) << result.output.substr(0, 2000);
    return lines(result.output);
  }

  // The header line the stream peer logged for the connection to `dst`.
  std::string header_for(const std::string& dst) {
    const std::string needle = "\"dst\":\"" + dst + "\"";
    EXPECT_TRUE(wait_for_text(peer_log(), needle, log_timeout)) << read_text(peer_log());
    for (const auto& line : lines(read_text(peer_log())))
      if (contains(line, needle)) return line;
    return "";
  }
};

// Each query in turn to one fresh daemon: names that differ only in letter case or by dots at
// the end share an address, a new name takes the next one, and each answer spells its own
// question's name.
TEST_F(DnsGuestTest, DigGetsThePoolsAddressesInOrderWithTtl60) {
  struct Case {
    std::string name;   // as dig is given it
    std::string owner;  // as dig prints the answer's name
    int offset;
  };
  const std::vector<Case> cases = {
      {"one.example", "one.example.", 1},
      {"two.example", "two.example.", 2},
      {"ONE.example", "ONE.example.", 1},
      {"three.example", "three.example.", 3},
      {"Two.Example.", "Two.Example.", 2},
      {"one.example\\.", "one.example\\..", 1},
      {"tWo.example\\.\\.", "tWo.example\\.\\..", 2},
      {"four.example", "four.example.", 4},
      {"THREE.EXAMPLE", "THREE.EXAMPLE.", 3},
  };
  for (const auto& c : cases) {
    auto records = dig_a(c.name);
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].owner, c.owner) << c.name;
    EXPECT_EQ(records[0].ttl, "60") << c.name;
    EXPECT_EQ(records[0].klass, "IN") << c.name;
    EXPECT_EQ(records[0].type, "A") << c.name;
    EXPECT_EQ(records[0].data, pool_address(c.offset)) << c.name;
  }
}

TEST_F(DnsGuestTest, TheCLibraryResolverGetsTheSameAddressesAsDig) {
  struct Case {
    std::string name;
    int offset;
  };
  // Through the namespace's resolv.conf, which names the gateway.
  const std::vector<Case> cases = {
      {"lib.example", 1},   {"LIB.Example", 1},    {"lib.example.", 1},
      {"other.example", 2}, {"Other.EXAMPLE.", 2}, {"third.example", 3},
  };
  for (const auto& c : cases) {
    auto output = lines(guest_ok("getent ahostsv4 " + c.name));
    ASSERT_FALSE(output.empty()) << c.name;
    EXPECT_EQ(words(output[0])[0], pool_address(c.offset)) << c.name << ": " << output[0];
  }
  EXPECT_EQ(address_of("Lib.Example"), pool_address(1));
  EXPECT_EQ(address_of("fourth.example"), pool_address(4));
}

TEST_F(DnsGuestTest, OtherQuestionTypesGetNoErrorWithNoAnswerAndTakeNoAddress) {
  for (const char* type : {"AAAA", "MX", "TXT", "ANY"}) {
    // +notcp: dig asks ANY over TCP otherwise, and TCP to port 53 is carried to the stream peer.
    std::string output = guest_ok(dig_base + "+notcp @10.211.0.1 typed.example " + type);
    EXPECT_TRUE(contains(output, "status: NOERROR")) << type << ": " << output;
    EXPECT_TRUE(contains(output, "QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0"))
        << type << ": " << output;
  }
  // None of them gave the name an address: its first A question takes the first one.
  EXPECT_EQ(address_of("typed.example"), pool_address(1));
}

TEST_F(DnsGuestTest, AQueryWithTheZBitGetsNoReplyAndTakesNoAddress) {
  RunResult dig =
      guest({"dig", "+time=2", "+tries=1", "+zflag", "@10.211.0.1", "zed.example", "A"});
  EXPECT_EQ(dig.status, 9) << dig.output;  // dig's status for "no reply from any server"
  EXPECT_TRUE(contains(dig.output, "timed out")) << dig.output;
  // The same query by hand: flags RD + Z, then RD alone as the control.
  auto silent = probe({query_hex(7, 0x0140, "zed.example", 1)});
  EXPECT_EQ(silent, std::vector<std::string>{"replies 0"});
  EXPECT_EQ(address_of("after.example"), pool_address(1));
  auto answered = probe({query_hex(8, 0x0100, "zed.example", 1)});
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_TRUE(answered[0].ends_with("0ad40002")) << answered[0];
}

// Datagrams that reach the daemon as they are written, and the replies that come back whole.
TEST_F(DnsGuestTest, CraftedQueriesGetTheExpectedBytes) {
  struct Case {
    std::string what;
    std::string query;
    std::string reply;  // empty: no reply
  };
  const std::string alpha_beta_question =
      "05416c7068610442455441"
      "00"
      "0001"
      "0001";
  const std::string alpha_beta_answer = alpha_beta_question +
                                        "0000003c"
                                        "0004"
                                        "0ad40001";
  const std::vector<Case> cases = {
      {"first name, mixed case",
       "12340100000100000000000005416c706861044245544100"
       "00010001",
       "123481800001000100000000" + alpha_beta_question + alpha_beta_answer},
      {"Z bit",
       "12340140000100000000000005416c706861044245544100"
       "00010001",
       ""},
      {"QR set, opcode 2, RD clear",
       "43219000000100000000000005616c706861046265746100"
       "00010001",
       "432181800001000100000000"
       "05616c70686104626574610000010001"
       "05616c706861046265746100"
       "00010001"
       "0000003c"
       "0004"
       "0ad40001"},
      {"header alone", "abcd01000000000000000000", "abcd81800000000000000000"},
      {"eleven bytes", "abcd010000000000000000", ""},
      {"EDNS record with a cookie option",
       "beef01000001000000000001"
       "01610000010001"
       "00"
       "0029"
       "1000"
       "00000000"
       "000c"
       "000a0008"
       "0102030405060708",
       "beef81800001000100000000"
       "01610000010001"
       "01610000010001"
       "0000003c"
       "0004"
       "0ad40002"},
  };
  for (const auto& c : cases) {
    auto output = probe({c.query});
    std::vector<std::string> expected = {"replies 0"};
    if (!c.reply.empty()) expected = {"answer " + c.reply, "replies 1"};
    EXPECT_EQ(output, expected) << c.what;
  }
}

// Several datagrams waiting at once: each is answered, and new names take addresses in the
// order their queries were sent.
TEST_F(DnsGuestTest, ABurstOfQueriesIsAnsweredInTheOrderSent) {
  constexpr int burst = 48;
  std::vector<std::string> queries;
  std::vector<std::string> expected;
  for (int i = 0; i < burst; ++i) {
    const std::string name = "burst" + std::to_string(i) + ".example";
    queries.push_back(query_hex(static_cast<std::uint16_t>(i), 0x0100, name, 1));
    // The reply: the header, the question again, then the answer record.
    std::string question = queries.back().substr(24);
    std::string header = queries.back().substr(0, 4) +
                         "8180000100010000"
                         "0000";
    char addr[16];
    std::snprintf(addr, sizeof addr, "0ad4%04x", static_cast<unsigned>(i + 1));
    expected.push_back("answer " + header + question + question + "0000003c0004" + addr);
  }
  expected.push_back("replies " + std::to_string(burst));
  EXPECT_EQ(probe(queries), expected);
}

// The pool runs out after 65,534 names and starts again from its first address, which the next
// new name takes from the first name; that name, asked again, is new and takes the second.
// Connections made afterwards carry the names that hold the addresses now.
TEST_F(DnsGuestTest, TheNameAfterTheLastAddressDisplacesTheFirstName) {
  if (!require_tool("stream-peer")) return;
  ASSERT_TRUE(start_stream_peer({"http"}));
  auto addresses = ask_names("cycle", pool_size + 1);
  ASSERT_EQ(addresses.size(), std::size_t(pool_size + 1));
  int out_of_order = 0;
  for (int i = 0; i < pool_size; ++i)
    if (addresses[std::size_t(i)] != pool_address(i + 1) && ++out_of_order <= 5)
      ADD_FAILURE() << "name " << i + 1 << " got " << addresses[std::size_t(i)];
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(addresses.back(), "10.212.0.1");
  EXPECT_EQ(address_of("cycle1.example"), "10.212.0.2");
  EXPECT_EQ(address_of("cycle3.example"), "10.212.0.3");
  EXPECT_EQ(address_of("CYCLE65535.example"), "10.212.0.1");
  EXPECT_EQ(address_of("cycle65534.example"), "10.212.255.254");
  for (const auto& [dst, host] : std::vector<std::pair<std::string, std::string>>{
           {"10.212.0.1", "cycle65535.example"}, {"10.212.0.2", "cycle1.example"}}) {
    guest_ok("curl -sS --max-time 10 http://" + dst + "/");
    EXPECT_TRUE(contains(header_for(dst), "\"host\":\"" + host + "\"")) << dst;
  }
}

TEST_F(DnsGuestTest, EdnsQueriesAreAnsweredWithoutAnOptRecord) {
  for (const char* options : {"+edns=0", "+edns=0 +nsid", "+edns=0 +cookie",
                              "+edns=0 +bufsize=1232", "+edns=0 +dnssec", "+noedns"}) {
    std::string output = guest_ok(dig_base + options + " @10.211.0.1 edns.example A");
    EXPECT_TRUE(contains(output, "status: NOERROR")) << options << ": " << output;
    EXPECT_TRUE(contains(output, "QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0"))
        << options << ": " << output;
    EXPECT_FALSE(contains(output, "OPT PSEUDOSECTION")) << options << ": " << output;
    auto records = answer_records(output);
    ASSERT_EQ(records.size(), 1u) << options << ": " << output;
    EXPECT_EQ(records[0].data, pool_address(1)) << options;
  }
}

// Only the gateway's port 53 has a DNS server: every other address, whether in the subnet, in
// the pool or far away, answers with port-unreachable, and nothing reaches the responder.
TEST_F(DnsGuestTest, QueriesToAnyOtherResolverAddressAreRefused) {
  struct Case {
    std::string server;
    std::string port;
  };
  const std::vector<Case> cases = {
      {"198.51.100.1", "53"}, {"10.212.0.1", "53"}, {"10.211.0.9", "53"}, {"10.211.0.1", "5353"}};
  for (const auto& c : cases) {
    RunResult dig =
        guest({"dig", "+time=3", "+tries=1", "-p", c.port, "@" + c.server, "refused.example", "A"});
    EXPECT_EQ(dig.status, 9) << c.server << ": " << dig.output;
    EXPECT_TRUE(contains(dig.output, "connection refused")) << c.server << ": " << dig.output;
  }
  EXPECT_EQ(address_of("refused.example"), pool_address(1));
}

// A TCP connection to an answered address reaches the stream peer with the name's key as
// "host": lower case, without dots at the end, the empty text for the root name, and null for
// an address no answer gave.
TEST_F(DnsGuestTest, TcpToAnAnsweredAddressCarriesTheLowerCasedName) {
  if (!require_tool("stream-peer")) return;
  ASSERT_TRUE(start_stream_peer({"http"}));
  struct Case {
    std::string asked;  // the name dig asks for, or "" to connect to `dst` unasked
    std::string dst;
    std::string host_json;
  };
  const std::vector<Case> cases = {
      {"MAIL.Example\\.", pool_address(1), "\"mail.example\""},
      {".", pool_address(2), "\"\""},
      {"", pool_address(200), "null"},
  };
  for (const auto& c : cases) {
    if (!c.asked.empty()) {
      ASSERT_EQ(address_of(c.asked), c.dst) << c.asked;
    }
    std::string page = guest_ok("curl -sS --max-time 10 http://" + c.dst + "/");
    EXPECT_TRUE(contains(page, "<p>host: ")) << c.dst << ": " << page;
    EXPECT_TRUE(contains(header_for(c.dst), "\"host\":" + c.host_json)) << c.dst;
  }
  // curl resolving by itself, through the C library and resolv.conf.
  std::string page = guest_ok("curl -sS --max-time 10 http://Shop.Example/");
  EXPECT_TRUE(contains(page, "<p>host: shop.example</p>")) << page;
  EXPECT_TRUE(contains(header_for(pool_address(3)), "\"host\":\"shop.example\""));
}

}  // namespace
}  // namespace tarnel::guest
