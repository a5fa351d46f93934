// The cloud_url setting taken apart for connecting: a ws:// or wss:// URL,
// by the one URL splitter of outgoing connections.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "net/url.hpp"

namespace vemra::cloud {

using CloudUrl = net::Url;
inline Result<CloudUrl> parse_cloud_url(std::string_view url) { return net::parse_url(url, "ws", "wss"); }

}  // namespace vemra::cloud
