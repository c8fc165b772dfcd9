#include "comm/ws/byte_stream.hpp"

namespace molvex::comm {

namespace {

class WsStreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "molvex.ws_stream"; }
  std::string message(int ev) const override {
    switch (static_cast<WsStreamErrc>(ev)) {
      case WsStreamErrc::text_message:
        return "ws text frame on binary-only transport";
      case WsStreamErrc::closed:
        return "ws closed";
    }
    return "ws stream error";
  }
};

}  // namespace

const boost::system::error_category& ws_stream_category() noexcept {
  static const WsStreamCategory category;
  return category;
}

std::string ws_close_text(const boost::beast::websocket::close_reason& reason) {
  if (reason.code == boost::beast::websocket::close_code::none) return "ws closed";
  return fmt::format("ws closed: code={} reason={}", static_cast<unsigned>(reason.code), std::string(reason.reason.data(), reason.reason.size()));
}

}  // namespace molvex::comm
