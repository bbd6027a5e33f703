// guest-tcp: the guest's side of the bulk TCP tests against the stack server, run inside the
// guest namespace. Every mode prints one line, "ok ..." (status 0) or "fail ..." (status 1):
//   guest-tcp sink ADDR PORT BYTES       send BYTES of the pattern, half-close, then check the
//                                        server's report (8-byte count + SHA-256 of what it got)
//   guest-tcp source ADDR PORT BYTES [AFTER]
//                                        ask for BYTES, check them and the server's FIN, then
//                                        send AFTER bytes into the half-closed connection
//   guest-tcp echo ADDR PORT BYTES       send and receive at once; the echo must be the pattern
//   guest-tcp many ADDR PORT CONNS BYTES CONNS echo connections at once
//   guest-tcp reset ADDR PORT            echo a little, then reset the connection (linger 0)
// and, for the throughput benchmark, with zeros and nothing checked but counts:
//   guest-tcp upload ADDR PORT BYTES     send BYTES, half-close, expect the 8-byte count back
//   guest-tcp download ADDR PORT BYTES   ask for BYTES (8-byte request), read them to the FIN
// which also print "seconds=S" for the whole exchange. A single connection's line ends with the
// MSS and window scale that the peer's SYN-ACK gave ("snd_mss=1460 snd_wscale=3").
//
// How it works: each connection is a Flow over a non-blocking socket; one poll loop drives all
// of them, sending the pattern as the socket takes it and checking every received byte against
// what must come, so a byte at a wrong offset is caught where it happens. The whole run is
// bounded by a deadline: 110 s, or S seconds with "--deadline S" before the mode.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "guest/pattern.hpp"
#include "guest/sha256.hpp"
#include "tools/support/sockets.hpp"

namespace {

using tarnel::guest::fill_pattern;
using tarnel::guest::pattern_byte;
using tarnel::guest::Sha256;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds default_deadline{110};
constexpr std::size_t chunk_size = 65536;
constexpr std::size_t report_size = 40;

enum class Expect {
  Pattern,  // the pattern from expect_base on
  Report,   // the sink's count and SHA-256 of what we sent
  Count,    // an 8-byte count of what we sent
  Any,      // anything, counted
};

struct Flow {
  int fd = -1;
  bool connected = false;
  std::vector<std::uint8_t> prefix;  // sent before the pattern (the source's request)
  std::size_t prefix_sent = 0;
  std::uint64_t send_total = 0;  // pattern bytes to send
  std::uint64_t sent = 0;
  std::uint64_t pattern_base = 0;  // pattern offset of the first byte this flow sends
  bool send_after_eof = false;     // hold the pattern back until the peer's FIN
  bool shut_when_sent = true;
  bool reset_when_received = false;  // reset once expect_total bytes came back
  bool zeros = false;                // send zeros and keep no digest (benchmark)
  Expect expect = Expect::Pattern;
  std::uint64_t expect_total = 0;
  std::uint64_t expect_base = 0;
  std::uint64_t received = 0;
  std::vector<std::uint8_t> report;
  bool eof = false;
  bool done = false;
  std::string error;
  Sha256 sent_sha;
  std::string handshake;  // what the peer's SYN-ACK settled

  bool wants_send() const {
    return connected && !done && (prefix_sent < prefix.size() || sent < send_total) &&
           (!send_after_eof || eof || prefix_sent < prefix.size());
  }
};

[[noreturn]] void fail_usage() {
  std::fprintf(stderr,
               "usage: guest-tcp [--deadline S] sink|echo ADDR PORT BYTES | source ADDR PORT BYTES "
               "[AFTER] |\n"
               "       many ADDR PORT CONNS BYTES | reset ADDR PORT |\n"
               "       upload|download ADDR PORT BYTES\n");
  std::exit(2);
}

sockaddr_in parse_address(const char* addr, const char* port) {
  auto out = tarnel::tools::ipv4_address(addr, static_cast<std::uint16_t>(std::atoi(port)));
  if (!out) fail_usage();
  return *out;
}

bool open_flow(Flow& flow, const sockaddr_in& to) {
  flow.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (flow.fd < 0) return false;
  int rc = ::connect(flow.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return rc == 0 || errno == EINPROGRESS;
}

void finish(Flow& flow, std::string error = {}) {
  if (flow.done) return;
  flow.done = true;
  flow.error = std::move(error);
  if (flow.reset_when_received && flow.error.empty()) {
    linger hard{1, 0};
    ::setsockopt(flow.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ::close(flow.fd);
}

void on_writable(Flow& flow) {
  if (!flow.connected) {
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(flow.fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) return finish(flow, std::string("connect: ") + std::strerror(error));
    flow.connected = true;
    tcp_info info{};
    socklen_t info_len = sizeof info;
    if (::getsockopt(flow.fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0)
      flow.handshake = "snd_mss=" + std::to_string(info.tcpi_snd_mss) +
                       " snd_wscale=" + std::to_string(info.tcpi_snd_wscale);
    return;
  }
  if (flow.prefix_sent < flow.prefix.size()) {
    ssize_t n = ::send(flow.fd, flow.prefix.data() + flow.prefix_sent,
                       flow.prefix.size() - flow.prefix_sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) return finish(flow, std::string("send: ") + std::strerror(errno));
    if (n > 0) flow.prefix_sent += static_cast<std::size_t>(n);
    return;
  }
  static std::uint8_t chunk[chunk_size];  // all zeros until a flow fills it with the pattern
  std::size_t len =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, flow.send_total - flow.sent));
  if (!flow.zeros) fill_pattern(flow.pattern_base + flow.sent, {chunk, len});
  ssize_t n = ::send(flow.fd, chunk, len, MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN) return finish(flow, std::string("send: ") + std::strerror(errno));
  if (n <= 0) return;
  if (!flow.zeros) flow.sent_sha.update({chunk, static_cast<std::size_t>(n)});
  flow.sent += static_cast<std::uint64_t>(n);
  if (flow.sent == flow.send_total && flow.shut_when_sent) ::shutdown(flow.fd, SHUT_WR);
}

void check_received(Flow& flow, const std::uint8_t* bytes, std::size_t len) {
  if (flow.expect == Expect::Report || flow.expect == Expect::Count) {
    flow.report.insert(flow.report.end(), bytes, bytes + len);
    if (flow.report.size() > report_size) finish(flow, "report too long");
    return;
  }
  if (flow.expect == Expect::Any) {
    flow.received += len;
    return;
  }
  for (std::size_t k = 0; k < len; ++k, ++flow.received) {
    if (flow.received >= flow.expect_total)
      return finish(flow, "more bytes than sent, at " + std::to_string(flow.received));
    if (bytes[k] != pattern_byte(flow.expect_base + flow.received))
      return finish(flow, "wrong byte at offset " + std::to_string(flow.received));
  }
}

std::string check_report(Flow& flow) {
  std::size_t want = flow.expect == Expect::Count ? 8 : report_size;
  if (flow.report.size() != want)
    return "report of " + std::to_string(flow.report.size()) + " bytes";
  std::uint64_t count = 0;
  for (int i = 0; i < 8; ++i) count = (count << 8) | flow.report[i];
  auto digest = flow.sent_sha.finish();
  if (count != flow.sent)
    return "server got " + std::to_string(count) + " of " + std::to_string(flow.sent);
  if (flow.expect == Expect::Count) return {};
  if (std::memcmp(digest.data(), flow.report.data() + 8, 32) != 0)
    return "server's SHA-256 differs";
  return {};
}

void on_eof(Flow& flow) {
  flow.eof = true;
  if (flow.expect == Expect::Report || flow.expect == Expect::Count)
    return finish(flow, check_report(flow));
  if (flow.received != flow.expect_total)
    return finish(flow, "FIN after " + std::to_string(flow.received) + " of " +
                            std::to_string(flow.expect_total) + " bytes");
  if (flow.sent == flow.send_total && flow.prefix_sent == flow.prefix.size()) finish(flow);
}

void on_readable(Flow& flow) {
  std::uint8_t buffer[chunk_size];
  ssize_t n = ::recv(flow.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && errno == EAGAIN) return;
  if (n < 0) return finish(flow, std::string("recv: ") + std::strerror(errno));
  if (n == 0) return on_eof(flow);
  check_received(flow, buffer, static_cast<std::size_t>(n));
  if (!flow.done && flow.reset_when_received && flow.received == flow.expect_total) finish(flow);
}

void after_event(Flow& flow) {
  // A flow that sends after the peer's FIN is done once its last byte is out.
  if (!flow.done && flow.eof && flow.sent == flow.send_total &&
      flow.prefix_sent == flow.prefix.size())
    finish(flow);
}

bool drive(std::vector<Flow>& flows, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  std::vector<pollfd> entries;
  std::vector<Flow*> owners;
  for (;;) {
    entries.clear();
    owners.clear();
    for (auto& flow : flows) {
      if (flow.done) continue;
      short events = flow.eof ? 0 : POLLIN;
      if (!flow.connected || flow.wants_send()) events |= POLLOUT;
      entries.push_back({flow.fd, events, 0});
      owners.push_back(&flow);
    }
    if (entries.empty()) return true;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (::poll(entries.data(), entries.size(), static_cast<int>(left)) < 0 && errno != EINTR)
      return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Flow& flow = *owners[i];
      short got = entries[i].revents;
      if (!flow.eof && (got & (POLLIN | POLLERR | POLLHUP))) on_readable(flow);
      if (!flow.done && (got & (POLLOUT | POLLERR))) on_writable(flow);
      after_event(flow);
    }
  }
}

int report(std::vector<Flow>& flows, bool finished, const std::string& ok_line) {
  int failed = 0;
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const Flow& flow = flows[i];
    if (flow.done && flow.error.empty()) continue;
    if (failed++ < 5)
      std::printf("fail flow %zu: %s (sent %llu, received %llu)\n", i,
                  flow.done ? flow.error.c_str() : "not finished",
                  static_cast<unsigned long long>(flow.sent),
                  static_cast<unsigned long long>(flow.received));
  }
  if (!finished) std::printf("fail: deadline passed\n");
  if (failed == 0 && finished) std::printf("ok %s\n", ok_line.c_str());
  return failed == 0 && finished ? 0 : 1;
}

std::uint64_t parse_count(const char* text) { return std::strtoull(text, nullptr, 10); }

std::vector<std::uint8_t> be64(std::uint64_t value) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return out;
}

struct Plan {
  std::vector<Flow> flows;
  std::string ok_line;
};

// The flows of one mode; `args` are what follows ADDR and PORT.
Plan plan_flows(const std::string& mode, const std::vector<std::string>& args) {
  Plan plan;
  auto count = [&](std::size_t i) { return parse_count(args.at(i).c_str()); };
  if ((mode == "sink" || mode == "echo") && args.size() == 1) {
    Flow& flow = plan.flows.emplace_back();
    flow.send_total = count(0);
    flow.expect = mode == "sink" ? Expect::Report : Expect::Pattern;
    flow.expect_total = mode == "sink" ? 0 : flow.send_total;
  } else if (mode == "source" && (args.size() == 1 || args.size() == 2)) {
    Flow& flow = plan.flows.emplace_back();
    flow.prefix = be64(count(0));
    flow.expect_total = count(0);
    flow.send_total = args.size() == 2 ? count(1) : 0;
    flow.send_after_eof = true;
  } else if (mode == "many" && args.size() == 2) {
    plan.flows.resize(count(0));
    for (std::size_t i = 0; i < plan.flows.size(); ++i) {
      plan.flows[i].send_total = plan.flows[i].expect_total = count(1);
      plan.flows[i].pattern_base = plan.flows[i].expect_base = i * 1000003;  // each its own bytes
    }
    plan.ok_line = "flows=" + std::to_string(plan.flows.size());
    return plan;
  } else if ((mode == "upload" || mode == "download") && args.size() == 1) {
    Flow& flow = plan.flows.emplace_back();
    flow.zeros = true;
    if (mode == "upload") {
      flow.send_total = count(0);
      flow.expect = Expect::Count;
    } else {
      flow.prefix = be64(count(0));
      flow.expect = Expect::Any;
      flow.expect_total = count(0);
    }
  } else if (mode == "reset" && args.empty()) {
    Flow& flow = plan.flows.emplace_back();
    flow.send_total = flow.expect_total = 1000;
    flow.shut_when_sent = false;
    flow.reset_when_received = true;
    plan.ok_line = "reset";
    return plan;
  } else {
    fail_usage();
  }
  plan.ok_line = mode + " bytes=" + args[0];
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds limit = default_deadline;
  if (argc > 2 && std::string_view(argv[1]) == "--deadline") {
    limit = std::chrono::seconds(std::strtoll(argv[2], nullptr, 10));
    argc -= 2;
    argv += 2;
  }
  if (argc < 4) fail_usage();
  std::string mode = argv[1];
  sockaddr_in to = parse_address(argv[2], argv[3]);
  auto [flows, ok_line] = plan_flows(mode, std::vector<std::string>(argv + 4, argv + argc));
  for (auto& flow : flows)
    if (!open_flow(flow, to)) return std::printf("fail: socket: %s\n", std::strerror(errno)), 1;
  auto start = Clock::now();
  bool finished = drive(flows, limit);
  std::chrono::duration<double> seconds = Clock::now() - start;
  if (mode == "upload" || mode == "download")
    ok_line += " seconds=" + std::to_string(seconds.count());
  if (flows.size() == 1) ok_line += " " + flows[0].handshake;
  if (mode == "source" && finished && flows[0].error.empty())
    ok_line += " after=" + std::to_string(flows[0].sent) +
               " after_sha256=" + flows[0].sent_sha.finish_hex();
  return report(flows, finished, ok_line);
}
