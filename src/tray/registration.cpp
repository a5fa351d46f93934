// Building and opening the registration page address.
#include "tray/registration.hpp"

#include "log/log.hpp"

namespace vemra::tray {
namespace {

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

std::string web_origin(std::string_view cloud_url) {
  std::string text = replace_all(std::string{cloud_url}, "wss://", "https://");
  text = replace_all(std::move(text), "ws://", "http://");
  if (const auto cut = text.find("/ws/"); cut != std::string::npos) text.resize(cut);
  return text;
}

// Trimming narrows only the local view, and the empty check keeps back() off an empty one.
std::string registration_url(std::string_view origin, std::string_view connector_id,
                             std::string_view public_key_base64) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string url{origin};
  url += "/register-connector?id=";
  url += connector_id;
  url += "&pubkey=";
  url += public_key_base64;
  return url;
}

void open_registration_page(std::string_view connector_id, std::string_view public_key_base64,
                            std::string_view origin, const Opener& open) {
  const std::string url = registration_url(origin, connector_id, public_key_base64);
  log::info(log::TARGET_REGISTRATION, "opening registration URL: {}", url);
  // `open` must hold a callable, since calling an empty std::function throws. The address is
  // logged before this call, so it is on record whatever the opener does.
  const Status opened = open(url);
  if (!opened) {
    log::error(log::TARGET_REGISTRATION, "failed to open browser: {}", opened.error().message());
    log::info(log::TARGET_REGISTRATION, "please open this URL manually: {}", url);
  }
}

}  // namespace vemra::tray
