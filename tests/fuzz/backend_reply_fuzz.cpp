// libFuzzer entry: arbitrary bytes as the body of a backend reply, read as every reply the agent
// expects and as the error envelope. Each read either gives a value or names what is wrong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/api_types.h"

using namespace quorin_agent;
using namespace quorin_agent::backend;

namespace {

template <class Reply>
void read_as(const json::Value& document) {
  auto reply = read_api_ok<Reply>(document);
  if (!reply && reply.error().message.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto document = json::parse(body);
  if (!document) {
    if (document.error().message.empty()) std::abort();
    return 0;
  }
  read_as<LoginResponse>(*document);
  read_as<PairResponse>(*document);
  read_as<QuickSupportCodeResponse>(*document);
  read_as<HeartbeatResponse>(*document);
  read_as<CertRefreshResponse>(*document);
  auto message = read_api_err_message(*document);
  if (!message && message.error().message.empty()) std::abort();
  return 0;
}
