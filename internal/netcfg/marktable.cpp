/*
 * Puts the marking rules into nftables by speaking netlink to the kernel directly. Hold makes one
 * socket and calls Make for IPv4, then IPv6; Make turns the two set names into kernel indexes, has
 * Batch lay out a whole transaction with Msg, and passes the bytes to Send, which waits for the
 * kernel's answers. The sequence counter runs on from one family to the next, guarded by the mutex
 * that Hold keeps throughout. The socket ends up in the returned MarkTable, because the tables
 * belong to it.
 */
#include "internal/netcfg/marktable.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nf_tables_compat.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/xt_set.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/netcfg/netcfg.h"

namespace ketctl::netcfg {
namespace {

constexpr std::string_view kTableName = "ketctl";
// The mangle priority, where iptables-nft's mark chain hooks too.
constexpr int kManglePriority = -150;

// One netlink message under construction: attributes appended, nests
// closed by the offsets their openers returned.
class Msg {
 public:
  // The resize zero-fills both headers; length and sequence stay 0 until Done. The res_id travels
  // in network order and carries the subsystem in the batch's begin and end messages.
  Msg(std::uint16_t type, std::uint16_t flags, std::uint8_t family, std::uint16_t res_id = 0) {
    buf_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    auto* g = reinterpret_cast<nfgenmsg*>(buf_.data() + NLMSG_HDRLEN);
    g->nfgen_family = family;
    g->version = NFNETLINK_V0;
    g->res_id = htons(res_id);
  }
  // Appends one attribute. nla_len leaves out the padding while the buffer grows by the aligned
  // size: "meta" with its NUL is 5 bytes, so nla_len is 9 and the buffer grows by 12. The pointer
  // is taken after the resize, which may move the buffer.
  void Put(std::uint16_t type, const void* data, std::size_t len) {
    const std::size_t at = buf_.size();
    buf_.resize(at + NLA_ALIGN(NLA_HDRLEN + len));
    auto* a = reinterpret_cast<nlattr*>(buf_.data() + at);
    a->nla_type = type;
    a->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len);
    if (len != 0) std::memcpy(buf_.data() + at + NLA_HDRLEN, data, len);
  }
  void Str(std::uint16_t type, std::string_view s) {
    std::string z(s);
    Put(type, z.c_str(), z.size() + 1);
  }
  void U32(std::uint16_t type, std::uint32_t host) {
    const std::uint32_t be = htonl(host);
    Put(type, &be, sizeof be);
  }
  // Returns an offset, not a pointer, since later appends may reallocate the buffer. Passes no
  // data, hence the length test in Put.
  std::size_t Open(std::uint16_t type) {
    const std::size_t at = buf_.size();
    Put(static_cast<std::uint16_t>(type | NLA_F_NESTED), nullptr, 0);
    return at;
  }
  // Counts everything appended since Open into the nest, so nests close innermost first and before
  // the parent gets its next attribute.
  void Close(std::size_t at) {
    reinterpret_cast<nlattr*>(buf_.data() + at)->nla_len = static_cast<std::uint16_t>(buf_.size() - at);
  }
  // The finished message with its sequence number.
  std::string Done(std::uint32_t seq) {
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    // Known only now. Headers and attributes are all padded to 4 bytes, so finished messages can
    // be joined end to end without filler.
    h->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
    h->nlmsg_seq = seq;
    return buf_;
  }

 private:
  std::string buf_;
};

// Subsystem in the high byte, message in the low one: nftables is 10 and NFT_MSG_NEWRULE 6, giving
// 0x0A06.
std::uint16_t NftType(int msg) { return static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | msg); }

// The kernel's index of an ipset, which the xtables set match names.
base::Result<ip_set_id_t> SetIndex(std::string_view name) {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  if (!fd.ok()) return base::Fail(base::Error::FromErrno("mark table: ipset socket", errno));
  ip_set_req_version version{};
  version.op = IP_SET_OP_VERSION;
  socklen_t size = sizeof version;
  if (::getsockopt(fd.get(), SOL_IP, SO_IP_SET, &version, &size) != 0) {
    return base::Fail(base::Error::FromErrno("mark table: ipset version", errno));
  }
  ip_set_req_get_set req{};
  req.op = IP_SET_OP_GET_BYNAME;
  req.version = version.version;
  // Refuses a name that fills the field: the zeroed request must keep at least one NUL after the
  // copied bytes.
  if (name.size() >= sizeof req.set.name) return base::Fail("mark table: set name too long");
  std::memcpy(req.set.name, name.data(), name.size());
  size = sizeof req;
  if (::getsockopt(fd.get(), SOL_IP, SO_IP_SET, &req, &size) != 0) {
    return base::Fail(base::Error::FromErrno(fmt::format("mark table: set {}", name), errno));
  }
  // An unknown name is no errno: the call succeeds and hands back the invalid index.
  if (req.set.index == IPSET_INVALID_ID) {
    return base::Fail(fmt::format("mark table: set {}: no such set", name));
  }
  return req.set.index;
}

// `-m set --match-set SET dst`, the xtables match inside an nftables rule.
void MatchSet(Msg& m, ip_set_id_t index) {
  const std::size_t elem = m.Open(NFTA_LIST_ELEM);
  m.Str(NFTA_EXPR_NAME, "match");
  const std::size_t data = m.Open(NFTA_EXPR_DATA);
  m.Str(NFTA_MATCH_NAME, "set");
  // The revision tells the kernel which struct layout follows, so it must change together with
  // xt_set_info_match_v1.
  m.U32(NFTA_MATCH_REV, 1);
  // The match's own size, padded as xtables pads it.
  unsigned char info[XT_ALIGN(sizeof(xt_set_info_match_v1))] = {};
  xt_set_info_match_v1 match{};
  match.match_set.index = index;
  match.match_set.dim = IPSET_DIM_ONE;
  match.match_set.flags = 0;  // the one dimension is the destination
  std::memcpy(info, &match, sizeof match);
  m.Put(NFTA_MATCH_INFO, info, sizeof info);
  m.Close(data);
  m.Close(elem);
}

// Loads a verdict into the verdict register. In a base chain, a return ends the chain with its
// policy, here accept, so the mark rule after it is never reached.
void Return(Msg& m) {
  const std::size_t elem = m.Open(NFTA_LIST_ELEM);
  m.Str(NFTA_EXPR_NAME, "immediate");
  const std::size_t data = m.Open(NFTA_EXPR_DATA);
  m.U32(NFTA_IMMEDIATE_DREG, NFT_REG_VERDICT);
  const std::size_t value = m.Open(NFTA_IMMEDIATE_DATA);
  const std::size_t verdict = m.Open(NFTA_DATA_VERDICT);
  m.U32(NFTA_VERDICT_CODE, static_cast<std::uint32_t>(NFT_RETURN));
  m.Close(verdict);
  m.Close(value);
  m.Close(data);
  m.Close(elem);
}

// `meta mark set kFwMark`: the register holds the mark in host order.
void SetMark(Msg& m) {
  std::size_t elem = m.Open(NFTA_LIST_ELEM);
  m.Str(NFTA_EXPR_NAME, "immediate");
  std::size_t data = m.Open(NFTA_EXPR_DATA);
  m.U32(NFTA_IMMEDIATE_DREG, NFT_REG_1);
  const std::size_t value = m.Open(NFTA_IMMEDIATE_DATA);
  // Put, not U32, which would swap the bytes: on a little-endian machine a mark of 1 would become
  // 0x01000000.
  const std::uint32_t mark = kFwMark;
  m.Put(NFTA_DATA_VALUE, &mark, sizeof mark);
  m.Close(value);
  m.Close(data);
  m.Close(elem);
  // The second expression copies register 1 into the packet's mark, so it has to follow the one
  // that fills the register.
  elem = m.Open(NFTA_LIST_ELEM);
  m.Str(NFTA_EXPR_NAME, "meta");
  data = m.Open(NFTA_EXPR_DATA);
  m.U32(NFTA_META_KEY, NFT_META_MARK);
  m.U32(NFTA_META_SREG, NFT_REG_1);
  m.Close(data);
  m.Close(elem);
}

// One transaction: the owned table, its two chains and their rules.
std::string Batch(std::uint8_t family, ip_set_id_t doh, ip_set_id_t routes, std::uint32_t& seq) {
  constexpr std::uint16_t kAck = NLM_F_REQUEST | NLM_F_ACK;
  std::string out = Msg(NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, AF_UNSPEC, NFNL_SUBSYS_NFTABLES).Done(seq++);
  {
    // With NLM_F_EXCL a table of this name that already exists fails the transaction, instead of
    // gaining a second set of rules.
    Msg m(NftType(NFT_MSG_NEWTABLE), kAck | NLM_F_CREATE | NLM_F_EXCL, family);
    m.Str(NFTA_TABLE_NAME, kTableName);
    m.U32(NFTA_TABLE_FLAGS, NFT_TABLE_F_OWNER);
    out += m.Done(seq++);
  }
  struct Chain {
    const char* name;
    const char* type;
    int hook;
  };
  for (const Chain& c : {Chain{"prerouting", "filter", NF_INET_PRE_ROUTING},
                         Chain{"output", "route", NF_INET_LOCAL_OUT}}) {
    {
      Msg m(NftType(NFT_MSG_NEWCHAIN), kAck | NLM_F_CREATE | NLM_F_EXCL, family);
      m.Str(NFTA_CHAIN_TABLE, kTableName);
      m.Str(NFTA_CHAIN_NAME, c.name);
      const std::size_t hook = m.Open(NFTA_CHAIN_HOOK);
      m.U32(NFTA_HOOK_HOOKNUM, static_cast<std::uint32_t>(c.hook));
      // Sent as its two's complement bits: -150 becomes 0xFFFFFF6A.
      m.U32(NFTA_HOOK_PRIORITY, static_cast<std::uint32_t>(kManglePriority));
      m.Close(hook);
      m.U32(NFTA_CHAIN_POLICY, NF_ACCEPT);
      m.Str(NFTA_CHAIN_TYPE, c.type);
      out += m.Done(seq++);
    }
    // The exemption goes first and rules are appended in order, so an address in both sets stays
    // unmarked.
    for (const bool mark : {false, true}) {
      Msg m(NftType(NFT_MSG_NEWRULE), kAck | NLM_F_CREATE | NLM_F_APPEND, family);
      m.Str(NFTA_RULE_TABLE, kTableName);
      m.Str(NFTA_RULE_CHAIN, c.name);
      const std::size_t exprs = m.Open(NFTA_RULE_EXPRESSIONS);
      MatchSet(m, mark ? routes : doh);
      if (mark) {
        SetMark(m);
      } else {
        Return(m);
      }
      m.Close(exprs);
      out += m.Done(seq++);
    }
  }
  // The kernel commits at this message; after an error in any earlier one, nothing of the batch
  // takes effect.
  out += Msg(NFNL_MSG_BATCH_END, NLM_F_REQUEST, AF_UNSPEC, NFNL_SUBSYS_NFTABLES).Done(seq++);
  return out;
}

// Sends a batch and reads an answer for each message that asked for one;
// the first error the kernel names is the result.
base::Status Send(int fd, const std::string& batch, std::uint32_t first, std::uint32_t last) {
  if (::send(fd, batch.data(), batch.size(), 0) != static_cast<ssize_t>(batch.size())) {
    return base::Fail(base::Error::FromErrno("mark table: send", errno));
  }
  // Every message but the batch's begin and end asks for an answer.
  std::size_t want = last - first - 2;
  alignas(nlmsghdr) char buf[8192];
  while (want > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("mark table: receive", errno));
    }
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      // A plain acknowledgement is also an NLMSG_ERROR, with error 0; real errors arrive as
      // negative errno values.
      if (h->nlmsg_type != NLMSG_ERROR) continue;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error != 0) return base::Fail(base::Error::FromErrno("mark table", -e->error));
      // One datagram may hold several answers, and want is unsigned: going below 0 would wrap and
      // keep the outer loop waiting.
      if (want > 0) --want;
    }
  }
  return {};
}

// Looks up both sets before sending, so a missing set fails the family with nothing created.
base::Status Make(int fd, std::uint8_t family, std::string_view doh, std::string_view routes) {
  auto doh_index = SetIndex(doh);
  if (!doh_index) return base::Fail(doh_index.error());
  auto routes_index = SetIndex(routes);
  if (!routes_index) return base::Fail(routes_index.error());
  // Not atomic: Make may run only under the mutex of Hold.
  static std::uint32_t seq = 1;
  const std::uint32_t first = seq;
  const std::string batch = Batch(family, *doh_index, *routes_index, seq);
  return Send(fd, batch, first, seq);
}

}  // namespace

base::Result<std::shared_ptr<MarkTable>> MarkTable::Hold() {
  static std::mutex mu;
  // Weak, so that this static does not itself keep the tables alive after the last holder lets go.
  static std::weak_ptr<MarkTable> held;
  const std::lock_guard lock(mu);
  if (auto alive = held.lock()) return alive;
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd.ok()) return base::Fail(base::Error::FromErrno("mark table: socket netlink netfilter", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::Error::FromErrno("mark table: bind netlink netfilter", errno));
  }
  // A kernel that never answers must not hold up a start.
  const timeval patience{.tv_sec = 5, .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);  // best effort
  // On failure fd closes on return and held stays empty, so the next call starts afresh.
  if (auto ok = Make(fd.get(), NFPROTO_IPV4, kDoHSet, kRouteSet); !ok) return base::Fail(ok.error());
  // IPv6 best effort: a kernel without it (or without the IPv6 sets) keeps
  // the IPv4 table.
  const bool v6 = static_cast<bool>(Make(fd.get(), NFPROTO_IPV6, kDoHSet6, kRouteSet6));
  // The socket moves only after both families have used it; from here its lifetime is the tables'
  // lifetime.
  auto table = std::make_shared<MarkTable>(std::move(fd), v6);
  held = table;
  return table;
}

}  // namespace ketctl::netcfg
