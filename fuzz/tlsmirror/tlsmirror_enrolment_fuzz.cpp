// The enrolment server decodes the request body of a control connection before anything checks
// it, and the client decodes the server's answer: both hand-written protobuf decoders, with their
// group skipping. Checks: no crash and no runaway recursion on any input; a request that decodes
// encodes again to a body that decodes to the same fields; the answer of the server's handler is
// one of its statuses, and 200 only for a decodable request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "transport/tlsmirror/enrollment.h"

using namespace orvane;
namespace tlm = transport::tlsmirror;

namespace {

int Run(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)tlm::UnmarshalEnrollmentConfirmationResp(in);
  auto req = tlm::UnmarshalEnrollmentConfirmationReq(in);
  if (req) {
    auto again = tlm::UnmarshalEnrollmentConfirmationReq(tlm::MarshalEnrollmentConfirmationReq(*req));
    if (!again || again->server_identifier != req->server_identifier ||
        again->client_random != req->client_random || again->server_random != req->server_random) {
      std::fprintf(stderr, "a decoded request does not survive its own encoding\n");
      std::abort();
    }
  }
  static tlm::EnrollmentProcessor processor(tlm::PrimaryKey{});
  const Result<tlm::Bytes> body = tlm::Bytes(in.begin(), in.end());
  const tlm::EnrollmentAnswer a = tlm::AnswerEnrollmentRequest(processor, body);
  if (a.status != 200 && a.status != 400 && a.status != 500) {
    std::fprintf(stderr, "unexpected status %d\n", a.status);
    std::abort();
  }
  if (a.status == 200 && !req) {
    std::fprintf(stderr, "an undecodable request was answered 200\n");
    std::abort();
  }
  if (a.status == 400 && req) {
    std::fprintf(stderr, "a decodable request was answered 400\n");
    std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
