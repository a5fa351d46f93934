// The vendor's addresses, kept in one place. The cloud service and the web app
// share one host, so the web origin derived from the default cloud URL is
// exactly WEB_APP_URL.
#pragma once

#include <array>
#include <string_view>

namespace vemra {

inline constexpr std::string_view PRODUCT_NAME = "Vemra AI Tally Connector";
inline constexpr std::string_view PRODUCT_VERSION = "0.2.0";
inline constexpr std::string_view PRODUCT_TITLE = "Vemra AI Tally Connector v0.2.0";

inline constexpr std::string_view VENDOR_HOST = "vemra.ai";
inline constexpr std::string_view DEFAULT_CLOUD_URL = "wss://vemra.ai/ws/connector";
inline constexpr std::string_view WEB_APP_URL = "https://vemra.ai";

// The web app's https origins: two host names, each with and without "www".
inline constexpr std::array<std::string_view, 4> WEB_APP_ORIGINS = {
    "https://vemra.ai",
    "https://www.vemra.ai",
    "https://vemraai.com",
    "https://www.vemraai.com",
};

}  // namespace vemra
