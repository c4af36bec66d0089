/*
 * Encodes and decodes the transport parameters that QUIC endpoints exchange in the handshake, as a
 * sequence of id, length and value. AppendTransportParameters leaves out what equals its default,
 * and ParseTransportParameters starts from a default TransportParameters and overwrites what it
 * finds, so the two rely on the same defaults. The parser checks framing, repetition and sender
 * for each entry before it looks at the value. The first broken rule ends parsing with an error
 * that names it, and no partial result is returned.
 */
#include "transport/quic/wire/transport_params.h"

#include <algorithm>
#include <set>
#include <string>

#include "transport/quic/wire/packet.h"
#include "transport/quic/wire/varint.h"

namespace orvane::transport::quic::wire {

const Error& ErrTransportParameter() {
  static const Error e = Error::New("quic: transport parameter error");
  return e;
}

namespace {

enum : uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialScid = 0x0f,
  kRetryScid = 0x10,
  kVersionInformation = 0x11,
  kMaxDatagramFrameSize = 0x20,
};

// Largest stream count either initial_max_streams parameter may announce; frame.cpp holds the same
// limit for MAX_STREAMS and STREAMS_BLOCKED.
constexpr uint64_t kMaxStreams = uint64_t{1} << 60;

void PutBytes(Writer& w, uint64_t id, std::span<const uint8_t> v) {
  w.Varint(id);
  w.Varint(v.size());
  w.Bytes(v);
}

// The value is itself a varint, so its length field holds the size of that encoding. An idle
// timeout of 30000 needs a 4-byte varint and goes out as 01 04 80 00 75 30.
void PutInt(Writer& w, uint64_t id, uint64_t v) {
  w.Varint(id);
  w.Varint(VarintSize(v));
  w.Varint(v);
}

// Returns a plain Error, hence the Fail around it at the call sites. The text in what tells which
// rule was broken.
Error Bad(const char* what) { return Errorf("%w: %s", ErrTransportParameter(), what); }

}  // namespace

void AppendTransportParameters(const TransportParameters& tp, std::vector<uint8_t>& out) {
  // Holds the defaults to compare with. Parameters whose protocol default is not zero must be
  // tested against it: a plain test for zero would drop a deliberate 0, which the peer would then
  // read as the default.
  const TransportParameters def;
  Writer w(out);
  if (tp.original_destination_connection_id) PutBytes(w, kOriginalDcid, *tp.original_destination_connection_id);
  // Integers tested like this are left out when 0, which the protocol gives the same meaning as an
  // absent parameter.
  if (tp.max_idle_timeout_ms) PutInt(w, kMaxIdleTimeout, tp.max_idle_timeout_ms);
  if (tp.stateless_reset_token) PutBytes(w, kStatelessResetToken, *tp.stateless_reset_token);
  if (tp.max_udp_payload_size != def.max_udp_payload_size) PutInt(w, kMaxUdpPayloadSize, tp.max_udp_payload_size);
  if (tp.initial_max_data) PutInt(w, kInitialMaxData, tp.initial_max_data);
  if (tp.initial_max_stream_data_bidi_local) PutInt(w, kInitialMaxStreamDataBidiLocal, tp.initial_max_stream_data_bidi_local);
  if (tp.initial_max_stream_data_bidi_remote) PutInt(w, kInitialMaxStreamDataBidiRemote, tp.initial_max_stream_data_bidi_remote);
  if (tp.initial_max_stream_data_uni) PutInt(w, kInitialMaxStreamDataUni, tp.initial_max_stream_data_uni);
  if (tp.initial_max_streams_bidi) PutInt(w, kInitialMaxStreamsBidi, tp.initial_max_streams_bidi);
  if (tp.initial_max_streams_uni) PutInt(w, kInitialMaxStreamsUni, tp.initial_max_streams_uni);
  if (tp.ack_delay_exponent != def.ack_delay_exponent) PutInt(w, kAckDelayExponent, tp.ack_delay_exponent);
  if (tp.max_ack_delay_ms != def.max_ack_delay_ms) PutInt(w, kMaxAckDelay, tp.max_ack_delay_ms);
  if (tp.disable_active_migration) {
    // A flag parameter: its presence is the whole message, so the length is 0 and no value
    // follows.
    w.Varint(kDisableActiveMigration);
    w.Varint(0);
  }
  if (tp.preferred_address) {
    const PreferredAddress& pa = *tp.preferred_address;
    // Built in a buffer of its own because the length has to be written before the value. The
    // order of the fields must match the reads in ParseTransportParameters.
    std::vector<uint8_t> v;
    Writer pw(v);
    pw.Bytes(pa.ipv4);
    pw.U16(pa.ipv4_port);
    pw.Bytes(pa.ipv6);
    pw.U16(pa.ipv6_port);
    pw.U8(static_cast<uint8_t>(pa.connection_id.size()));
    pw.Bytes(pa.connection_id);
    pw.Bytes(pa.reset_token);
    PutBytes(w, kPreferredAddress, v);
  }
  if (tp.active_connection_id_limit != def.active_connection_id_limit) {
    PutInt(w, kActiveConnectionIdLimit, tp.active_connection_id_limit);
  }
  if (tp.initial_source_connection_id) PutBytes(w, kInitialScid, *tp.initial_source_connection_id);
  if (tp.retry_source_connection_id) PutBytes(w, kRetryScid, *tp.retry_source_connection_id);
  if (tp.version_information) {
    std::vector<uint8_t> v;
    Writer vw(v);
    // The chosen version comes first and the available ones follow without a count; the reader
    // works out their number from the length.
    vw.U32(tp.version_information->chosen);
    for (uint32_t x : tp.version_information->available) vw.U32(x);
    PutBytes(w, kVersionInformation, v);
  }
  // Here the optional itself is tested, not the number in it, so a value of 0 that was set is
  // still sent.
  if (tp.max_datagram_frame_size) PutInt(w, kMaxDatagramFrameSize, *tp.max_datagram_frame_size);
}

Result<TransportParameters> ParseTransportParameters(std::span<const uint8_t> in, bool from_server) {
  TransportParameters tp;
  std::set<uint64_t> seen;
  Reader r(in);
  while (!r.Empty()) {
    auto id = r.Varint();
    auto len = r.Varint();
    if (!id || !len) return Fail(Bad("truncated parameter header"));
    auto body = r.Bytes(*len);
    if (!body) return Fail(Bad("truncated parameter value"));
    // Runs before the switch, so a repeated unknown parameter is refused too, although its value
    // is ignored.
    if (!seen.insert(*id).second) return Fail(Bad("repeated parameter"));
    const bool server_only = *id == kOriginalDcid || *id == kStatelessResetToken ||
                             *id == kPreferredAddress || *id == kRetryScid;
    if (server_only && !from_server) return Fail(Bad("server-only parameter from a client"));

    // A reader over this value alone, so a malformed value cannot make a case read into the next
    // parameter.
    Reader v(*body);
    // An integer parameter: exactly one varint filling the value.
    auto integer = [&]() -> std::optional<uint64_t> {
      auto x = v.Varint();
      // Leftover bytes count as an error: a length of 3 around a 2-byte varint is refused.
      if (!x || !v.Empty()) return std::nullopt;
      return x;
    };
    // Copies the bytes, so the result does not depend on the input buffer. An empty connection ID
    // is accepted here, unlike in preferred_address.
    auto cid = [&]() -> std::optional<std::vector<uint8_t>> {
      if (body->size() > kMaxConnectionIdLength) return std::nullopt;
      return std::vector<uint8_t>(body->begin(), body->end());
    };
    switch (*id) {
      case kOriginalDcid:
      case kInitialScid:
      case kRetryScid: {
        auto c = cid();
        if (!c) return Fail(Bad("connection ID too long"));
        (*id == kOriginalDcid ? tp.original_destination_connection_id
         : *id == kInitialScid ? tp.initial_source_connection_id
                               : tp.retry_source_connection_id) = std::move(*c);
        break;
      }
      case kStatelessResetToken: {
        // The exact size matters for the copy below, which would overrun the 16-byte array with a
        // longer value.
        if (body->size() != 16) return Fail(Bad("stateless_reset_token length"));
        std::array<uint8_t, 16> t{};
        std::copy(body->begin(), body->end(), t.begin());
        tp.stateless_reset_token = t;
        break;
      }
      case kDisableActiveMigration:
        if (!body->empty()) return Fail(Bad("disable_active_migration has a value"));
        tp.disable_active_migration = true;
        break;
      case kPreferredAddress: {
        PreferredAddress pa;
        auto v4 = v.Bytes(4);
        auto p4 = v.U16();
        auto v6 = v.Bytes(16);
        auto p6 = v.U16();
        auto n = v.U8();
        if (!v4 || !p4 || !v6 || !p6 || !n) return Fail(Bad("preferred_address truncated"));
        // Zero is refused because an address to move to needs a connection ID to be reached by.
        if (*n == 0 || *n > kMaxConnectionIdLength) return Fail(Bad("preferred_address connection ID"));
        auto c = v.Bytes(*n);
        auto token = v.Bytes(16);
        // The value must be used up exactly: 4 + 2 + 16 + 2 + 1 + n + 16 bytes, so 49 for a
        // connection ID of 8 bytes.
        if (!c || !token || !v.Empty()) return Fail(Bad("preferred_address truncated"));
        std::copy(v4->begin(), v4->end(), pa.ipv4.begin());
        std::copy(v6->begin(), v6->end(), pa.ipv6.begin());
        pa.ipv4_port = *p4;
        pa.ipv6_port = *p6;
        pa.connection_id.assign(c->begin(), c->end());
        std::copy(token->begin(), token->end(), pa.reset_token.begin());
        tp.preferred_address = std::move(pa);
        break;
      }
      case kVersionInformation: {
        // A whole number of 4-byte versions, at least one, means the U32 reads below have a value
        // to dereference. A value of 12 bytes gives the chosen version and two available ones; 4
        // bytes leave available empty.
        if (body->size() < 4 || body->size() % 4 != 0) return Fail(Bad("version_information length"));
        VersionInformation vi;
        vi.chosen = *v.U32();
        while (!v.Empty()) vi.available.push_back(*v.U32());
        if (vi.chosen == 0) return Fail(Bad("version_information chosen version 0"));
        tp.version_information = std::move(vi);
        break;
      }
      case kMaxIdleTimeout:
      case kMaxUdpPayloadSize:
      case kInitialMaxData:
      case kInitialMaxStreamDataBidiLocal:
      case kInitialMaxStreamDataBidiRemote:
      case kInitialMaxStreamDataUni:
      case kInitialMaxStreamsBidi:
      case kInitialMaxStreamsUni:
      case kAckDelayExponent:
      case kMaxAckDelay:
      case kActiveConnectionIdLimit:
      case kMaxDatagramFrameSize: {
        // Decoded once for all integer parameters; the inner switch adds the ranges. It has no
        // default, so a new integer parameter needs a label in both switches, or its value is read
        // and dropped.
        auto x = integer();
        if (!x) return Fail(Bad("integer parameter encoding"));
        switch (*id) {
          case kMaxIdleTimeout: tp.max_idle_timeout_ms = *x; break;
          case kMaxUdpPayloadSize:
            if (*x < 1200) return Fail(Bad("max_udp_payload_size below 1200"));
            tp.max_udp_payload_size = *x;
            break;
          case kInitialMaxData: tp.initial_max_data = *x; break;
          case kInitialMaxStreamDataBidiLocal: tp.initial_max_stream_data_bidi_local = *x; break;
          case kInitialMaxStreamDataBidiRemote: tp.initial_max_stream_data_bidi_remote = *x; break;
          case kInitialMaxStreamDataUni: tp.initial_max_stream_data_uni = *x; break;
          case kInitialMaxStreamsBidi:
          case kInitialMaxStreamsUni:
            // Exactly 2^60 passes, as in the frame parser.
            if (*x > kMaxStreams) return Fail(Bad("stream limit above 2^60"));
            (*id == kInitialMaxStreamsBidi ? tp.initial_max_streams_bidi : tp.initial_max_streams_uni) = *x;
            break;
          case kAckDelayExponent:
            if (*x > 20) return Fail(Bad("ack_delay_exponent above 20"));
            tp.ack_delay_exponent = *x;
            break;
          case kMaxAckDelay:
            // 16383 ms is the largest delay accepted.
            if (*x >= (uint64_t{1} << 14)) return Fail(Bad("max_ack_delay of 2^14 or more"));
            tp.max_ack_delay_ms = *x;
            break;
          case kActiveConnectionIdLimit:
            // Values below 2 are an error and are not raised to 2.
            if (*x < 2) return Fail(Bad("active_connection_id_limit below 2"));
            tp.active_connection_id_limit = *x;
            break;
          case kMaxDatagramFrameSize: tp.max_datagram_frame_size = *x; break;
        }
        break;
      }
      default:
        break;  // unknown and reserved parameters are ignored
    }
  }
  // Nothing here requires a parameter to be present. Absent ones keep their defaults, so a caller
  // that needs one, such as initial_source_connection_id, has to test for it.
  return tp;
}

}  // namespace orvane::transport::quic::wire
