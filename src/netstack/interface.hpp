// The Ethernet interface: the guest's gateway on the frame device.
//
// `poll` runs ingress, then egress. Ingress takes every frame the device gives and handles it
// layer by layer (Ethernet, ARP, IPv4, then ICMP, UDP or TCP); a frame may give one immediate
// answer (an ARP reply, an ICMP error, a TCP reset, a socket's direct reply), written straight
// into the device. Egress sweeps the socket set in slot order, asking each socket for what is
// due, and sweeps again until a sweep sends nothing. Every IPv4 packet leaves through
// `dispatch_ip_frame`, which finds the next hop's hardware address (or sends one ARP request per
// second and holds the socket back) and frames the packet. Every dropped frame or packet is
// counted under a `DropReason`.
//
// A poll costs what its work costs, not what the number of sockets does. The first sweep visits
// only the sockets that may have something due: the TCP sockets woken since the last poll (an
// operation of the owner, a segment's arrival) or whose deadline has come, the held sockets whose
// hold has ended, and the UDP sockets; the others would send nothing and change nothing. After
// egress each TCP socket visited gets its deadline anew (see socket_set.hpp). The poll delay is
// the earliest deadline, with the woken sockets' deadlines brought up to date first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "netstack/device.hpp"
#include "netstack/neighbour.hpp"
#include "netstack/reason_counters.hpp"
#include "netstack/rng.hpp"
#include "netstack/socket_set.hpp"
#include "netstack/types.hpp"

namespace tarnel::netstack {

struct InterfaceConfig {
  MacAddr hardware_addr;
  Ipv4Addr addr;
  std::uint8_t prefix = 0;
  Ipv4Addr default_gateway;
  bool any_address = true;  // take packets for every destination as our own
  std::uint64_t seed = 1;
};

enum class DropReason : std::uint8_t {
  // Ethernet
  FrameTooShort,
  NotOurHardwareAddress,
  UnknownEthertype,
  // ARP
  ArpTruncated,
  ArpUnsupportedFormat,  // hardware/protocol type or length
  ArpBadOperation,
  ArpBadSenderAddress,  // 0.0.0.0, broadcast or multicast
  ArpGroupSenderHardware,
  ArpSenderOutsideSubnet,
  ArpNotForUs,  // any-address mode off and the target is not our address
  // IPv4
  Ipv4Malformed,  // length, version, header length or total length
  Ipv4BadChecksum,
  Ipv4Fragment,
  Ipv4BadSource,  // broadcast, multicast or the subnet broadcast
  Ipv4NotForUs,   // any-address mode off
  // ICMP
  IcmpMalformed,
  IcmpBadChecksum,
  IcmpIgnored,  // every well-formed ICMP message: no echo replies, nothing to sockets
  // UDP
  UdpMalformed,
  UdpZeroPort,
  UdpBadChecksum,
  UdpReceiveBufferFull,
  UdpNoSocket,  // to a group or 0.0.0.0 destination: no error either
  // TCP
  TcpZeroAddress,
  TcpMalformed,
  TcpZeroPort,
  TcpBadChecksum,
  TcpBadFlags,  // more than one of SYN, FIN, RST
  TcpBadOptions,
  TcpResetNoSocket,  // a reset that no socket takes gets nothing
  // Answers and egress
  ErrorNotUnicast,          // an ICMP error for a packet whose source or destination is not unicast
  AnswerNoHardwareAddress,  // an immediate answer whose next hop is unknown is lost
  PacketTooBig,             // over 1,500 bytes: dropped when framed, counted as sent
  Count,                    // not a reason: how many there are
};

std::string_view to_string(DropReason reason);

using DropCounters = ReasonCounters<DropReason>;

class Interface {
 public:
  Interface(const InterfaceConfig& config, Instant now);

  // Ingress, then egress sweeps in slot order until a sweep sends nothing; true when any frame
  // was taken or sent.
  bool poll(Instant now, Device& device, SocketSet& sockets);
  // How long until some socket needs a poll: none, or a duration of zero or more.
  std::optional<Duration> poll_delay(Instant now, SocketSet& sockets);

  const DropCounters& drops() const { return drops_; }
  const NeighbourCache& neighbours() const { return neighbours_; }
  const InterfaceConfig& config() const { return config_; }
  Ipv4Cidr cidr() const { return cidr_; }
  Instant now() const { return now_; }

 private:
  friend class SegmentEmitter;

  enum class Dispatch { Framed, NoRoute, TooBig };
  struct FramedPacket {
    Dispatch result = Dispatch::NoRoute;
    std::span<std::uint8_t> packet;  // the IPv4 part of the frame, when Framed
  };

  // ingress
  void receive_frame(std::span<const std::uint8_t> frame, Device& device, SocketSet& sockets);
  void receive_arp(std::span<const std::uint8_t> arp, Device& device);
  void send_arp_request(Ipv4Addr target, Device& device);
  void receive_ipv4(std::span<const std::uint8_t> frame, Device& device, SocketSet& sockets);
  void receive_icmp(std::span<const std::uint8_t> message);
  void receive_udp(std::span<const std::uint8_t> ip_packet, Device& device, SocketSet& sockets);
  void receive_tcp(std::span<const std::uint8_t> ip_packet, Device& device, SocketSet& sockets);
  void send_unreachable(std::span<const std::uint8_t> ip_packet, std::uint8_t code, Device& device);
  void send_tcp_answer(const TcpOutSegment& segment, Device& device);

  // egress
  void egress(Device& device, SocketSet& sockets);
  bool egress_one(SocketHandle handle, Device& device, SocketSet& sockets);
  bool egress_udp(SocketHandle handle, Device& device, SocketSet& sockets);
  bool egress_tcp(SocketHandle handle, Device& device, SocketSet& sockets);
  bool held(const std::optional<EgressHold>& hold) const;
  void hold_socket(SocketSet& sockets, SocketHandle handle, Ipv4Addr next_hop);
  // When a TCP socket next needs a poll: the end of its hold, or its own poll_at.
  std::optional<Instant> tcp_deadline(const SocketSet& sockets, SocketHandle handle) const;

  // framing
  Ipv4Addr next_hop(Ipv4Addr dst) const;
  // The hardware address for `dst`, or nothing (after an ARP request, if the hold allows one).
  std::optional<MacAddr> resolve(Ipv4Addr dst, Device& device);
  FramedPacket dispatch_ip_frame(Ipv4Addr dst, std::size_t total_len, Device& device);
  bool unicast(Ipv4Addr addr) const { return cidr_.is_unicast(addr); }
  // Every frame leaves through here, so that a poll knows whether it sent anything.
  std::span<std::uint8_t> transmit(Device& device, std::size_t len) {
    ++frames_sent_;
    return device.transmit(len);
  }

  InterfaceConfig config_;
  Ipv4Cidr cidr_;
  Instant now_;
  NeighbourCache neighbours_;
  Rng rng_;
  DropCounters drops_;
  std::uint64_t frames_sent_ = 0;
  std::vector<SocketHandle> work_, sweep_, next_sweep_;  // kept to spare an allocation per poll
};

}  // namespace tarnel::netstack
