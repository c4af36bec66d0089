// The Hysteria (version 1) messages at their byte layouts, the stream readers over short and
// whole streams, UDP packing with its length check, fragmentation at the datagram limit and
// reassembly in any order, and the port-list syntax.
#include "transport/hysteria/core/protocol.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"

namespace orvane::transport::hysteria {
namespace {

using net::nettest::RunCo;

// A stream that hands out its bytes in pieces of at most `piece`.
class BytesConn final : public net::Conn {
 public:
  BytesConn(net::Executor ex, Bytes b, size_t piece) : ex_(ex), b_(std::move(b)), piece_(piece) {}
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (pos_ == b_.size()) co_return Fail(net::ErrEOF());
    const size_t n = std::min({out.size(), piece_, b_.size() - pos_});
    std::copy_n(b_.begin() + static_cast<ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }
  size_t Left() const { return b_.size() - pos_; }

 private:
  net::Executor ex_;
  Bytes b_;
  size_t piece_;
  size_t pos_ = 0;
};

TEST(HysteriaProtocol, HellosAndRequestsAtTheirByteLayouts) {
  auto h = *EncodeClientHello(0x0102030405060708, 9, "secret");
  ASSERT_EQ(h.size(), 25u);
  EXPECT_EQ(h[0], 0x03);
  EXPECT_EQ(h[1], 0x01);
  EXPECT_EQ(h[8], 0x08);
  EXPECT_EQ(h[16], 9);
  EXPECT_EQ(h[18], 6);
  auto empty = *EncodeClientHello(1, 2, "");
  ASSERT_EQ(empty.size(), 19u);
  EXPECT_EQ(empty[17], 0);
  EXPECT_EQ(empty[18], 0);

  auto r = *EncodeClientRequest(false, "example.com", 443);
  const Bytes want = {0x00, 0x00, 0x0B, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xBB};
  EXPECT_EQ(r, want);
  EXPECT_EQ(*EncodeClientRequest(true, "", 0), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_FALSE(EncodeClientRequest(false, std::string(65536, 'a'), 1));
  EXPECT_FALSE(EncodeClientHello(1, 1, std::string(65536, 'a')));
}

TEST(HysteriaProtocol, StreamReadersTakeExactlyTheirMessage) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (size_t piece : {1u, 3u, 4096u}) {
      SCOPED_TRACE(piece);
      // A refused hello (first byte 2), then the bytes of the next message stay unread.
      ServerHello sh{true, 100, 200, "why not"};
      Bytes b = *EncodeServerHello(sh);
      b[0] = 2;
      b.push_back(0xEE);
      BytesConn c(ex, b, piece);
      auto got = co_await ReadServerHello(c);
      EXPECT_TRUE(got);
      if (got) {
        EXPECT_FALSE(got->ok);
        EXPECT_EQ(got->send_bps, 100u);
        EXPECT_EQ(got->recv_bps, 200u);
        EXPECT_EQ(got->message, "why not");
      }
      EXPECT_EQ(c.Left(), 1u);

      BytesConn rc(ex, *EncodeServerResponse({true, 0xDEADBEEF, ""}), piece);
      auto resp = co_await ReadServerResponse(rc);
      EXPECT_TRUE(resp && resp->ok && resp->udp_session_id == 0xDEADBEEF && resp->message.empty());

      BytesConn qc(ex, *EncodeClientRequest(false, "[::1]", 8080), piece);
      auto req = co_await ReadClientRequest(qc);
      EXPECT_TRUE(req && !req->udp && req->host == "[::1]" && req->port == 8080);

      BytesConn hc(ex, *EncodeClientHello(7, 8, "pw"), piece);
      auto ch = co_await ReadClientHello(hc);
      EXPECT_TRUE(ch && ch->version == 3 && ch->send_bps == 7 && ch->recv_bps == 8 && ch->auth == "pw");
    }
    // Every cut of a message short of its end fails with the end-of-input error.
    const Bytes whole = *EncodeServerHello({true, 1, 2, "message"});
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      BytesConn c(ex, Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)), 4);
      auto got = co_await ReadServerHello(c);
      EXPECT_FALSE(got) << cut;
      if (!got) {
        EXPECT_TRUE(Is(got.error(), ErrUnexpectedEOF())) << got.error().Text();
      }
    }
  });
}

TEST(HysteriaProtocol, UdpMessagePackUnpackAndLengthCheck) {
  UDPMessage m;
  m.session_id = 7;
  m.host = "1.2.3.4";
  m.port = 53;
  m.msg_id = 0;
  m.data = Bytes(10, 0xAB);
  const Bytes p = m.Pack();
  ASSERT_EQ(p.size(), 31u);
  auto back = UnpackUDPMessage(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_id, 7u);
  EXPECT_EQ(back->host, "1.2.3.4");
  EXPECT_EQ(back->port, 53);
  EXPECT_EQ(back->frag_count, 1);
  EXPECT_EQ(back->data, m.data);
  Bytes longer = p;
  longer.push_back(0);
  auto bad = UnpackUDPMessage(longer);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid data length");
  for (size_t cut : {0u, 5u, 12u, 20u}) {
    EXPECT_FALSE(UnpackUDPMessage(std::span(p).first(cut))) << cut;
  }
}

TEST(HysteriaProtocol, FragmentsAndReassemblyInAnyOrder) {
  UDPMessage m;
  m.session_id = 1;
  m.host = "1.2.3.4";  // a 21-byte header
  m.port = 9;
  m.msg_id = 77;
  for (int i = 0; i < 3000; ++i) m.data.push_back(static_cast<uint8_t>(i * 7));
  auto frags = FragUDPMessage(m, 1200);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  const size_t sizes[] = {1179, 1179, 642};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*frags)[i].data.size(), sizes[i]);
    EXPECT_EQ((*frags)[i].frag_count, 3);
    EXPECT_EQ((*frags)[i].frag_id, i);
    EXPECT_EQ((*frags)[i].msg_id, 77);
    EXPECT_LE((*frags)[i].Size(), 1200u);
  }
  Defragger d;
  EXPECT_FALSE(d.Feed((*frags)[2]));
  EXPECT_FALSE(d.Feed((*frags)[0]));
  auto whole = d.Feed((*frags)[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, m.data);
  EXPECT_EQ(whole->frag_count, 1);
  EXPECT_EQ(whole->frag_id, 0);
  EXPECT_FALSE(d.Feed((*frags)[0])) << "a duplicate after completion";

  // A fragment whose index is not below its count is dropped; an unfragmented message passes.
  UDPMessage odd = (*frags)[0];
  odd.msg_id = 78;
  odd.frag_id = 3;
  EXPECT_FALSE(d.Feed(odd));
  UDPMessage single = m;
  single.frag_count = 1;
  EXPECT_TRUE(d.Feed(single));

  // What cannot be cut is refused instead of sent wrong.
  EXPECT_FALSE(FragUDPMessage(m, m.HeaderSize()));
  UDPMessage big = m;
  big.data.assign(60000, 1);
  EXPECT_FALSE(FragUDPMessage(big, m.HeaderSize() + 100)) << "more than 255 fragments";
  EXPECT_EQ(FragUDPMessage(m, 5000)->size(), 1u);
}

TEST(HysteriaProtocol, PortLists) {
  struct Case {
    const char* text;
    std::vector<uint16_t> ports;
    const char* error;
  } cases[] = {
      {"443", {443}, nullptr},
      {"443,8443", {443, 8443}, nullptr},
      {"20000-20002,443", {20000, 20001, 20002, 443}, nullptr},
      {"443-443", {443}, nullptr},
      {"5000-4998", {4998, 4999, 5000}, nullptr},
      {"443,443", {443, 443}, nullptr},
      {"", {}, "invalid port"},
      {"abc", {}, "invalid port"},
      {"70000", {}, "invalid port"},
      {"1,,2", {}, "invalid port"},
      {" 443", {}, "invalid port"},
      {"1-2-3", {}, "invalid port range"},
      {"-5", {}, "invalid port range"},
      {"a-5", {}, "invalid port range"},
      {"5-", {}, "invalid port range"},
  };
  for (const auto& c : cases) {
    auto got = ParsePorts(c.text);
    if (c.error) {
      EXPECT_FALSE(got) << c.text;
      if (!got) {
        EXPECT_EQ(got.error().Text(), c.error) << c.text;
      }
    } else {
      EXPECT_TRUE(got) << c.text;
      if (got) {
        EXPECT_EQ(*got, c.ports) << c.text;
      }
    }
  }
  EXPECT_EQ(JoinHostPort("2001:db8::1", 53), "[2001:db8::1]:53");
  EXPECT_EQ(JoinHostPort("1.2.3.4", 53), "1.2.3.4:53");
  auto hp = SplitHostPort("[2001:db8::1]:53");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "2001:db8::1");
  EXPECT_EQ(hp->port, 53);
  EXPECT_FALSE(SplitHostPort("host:99999"));
}

}  // namespace
}  // namespace orvane::transport::hysteria
