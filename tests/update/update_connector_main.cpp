// A test build of the connector whose update feed comes from its
// environment, so that tests can point it at a local feed with a test key
// and have it check a moment after start: VEMRA_TEST_FEED_URL (the
// manifest's address), VEMRA_TEST_FEED_KEY (base64 of the raw public key)
// and VEMRA_TEST_FIRST_CHECK_MS; VEMRA_TEST_VERSION is the version it calls
// itself (an older one, say, to take a feed of the current version for an
// update). The product has no such settings. Built with VEMRA_TEST_VERSION
// defined, it calls itself that version whatever the environment says: the
// Windows installer test installs such a build over the current one through
// the updater, and the new program inherits the old one's environment.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/main.hpp"
#include "update/manifest.hpp"

int main() {
  vemra::StartupHooks hooks;
#ifdef VEMRA_TEST_VERSION
  const char* version = VEMRA_TEST_VERSION;
#else
  const char* version = std::getenv("VEMRA_TEST_VERSION");
#endif
  if (version) {
    hooks.version = vemra::update::parse_version(version);
    if (!hooks.version) {
      std::fprintf(stderr, "VEMRA_TEST_VERSION: %s is not a version\n", version);
      return 2;
    }
  }
  const char* url = std::getenv("VEMRA_TEST_FEED_URL");
  const char* key = std::getenv("VEMRA_TEST_FEED_KEY");
  const char* first = std::getenv("VEMRA_TEST_FIRST_CHECK_MS");
  if (url && key) {
    auto decoded = vemra::update::decode_public_key(key);
    if (!decoded) {
      std::fprintf(stderr, "VEMRA_TEST_FEED_KEY: %s\n", decoded.error().message().c_str());
      return 2;
    }
    hooks.update_feed = vemra::update::Feed{url, *decoded};
  }
  if (first) {
    long ms = 0;
    const std::string_view text{first};
    std::from_chars(text.data(), text.data() + text.size(), ms);
    hooks.first_update_check = std::chrono::milliseconds{ms};
  }
  vemra::run_connector(hooks);
}
