// The web app's registration page for this connector: the web origin derived
// from the cloud URL, the page's address, and opening it in the browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemra::tray {

// Opens a folder, a file or a URL with the user's default handler.
using Opener = std::function<Status(const std::string& target)>;

// "wss://" becomes "https://", then "ws://" becomes "http://", then the text
// is cut before the first "/ws/". Cannot fail.
std::string web_origin(std::string_view cloud_url);

// <origin without trailing "/">/register-connector?id=<id>&pubkey=<key>, with
// nothing percent-encoded: the key's "+", "/" and "=" stay as they are.
std::string registration_url(std::string_view origin, std::string_view connector_id,
                             std::string_view public_key_base64);

// Logs the address, opens it, and on failure logs the error and asks the user
// to open the address by hand. Returns nothing whatever the outcome.
void open_registration_page(std::string_view connector_id, std::string_view public_key_base64,
                            std::string_view origin, const Opener& open);

}  // namespace vemra::tray
