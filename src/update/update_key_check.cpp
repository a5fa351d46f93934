// A build-machine tool that configuring compiles and runs on the update key
// it is given (check_update_key.cmake): status 0 when the key can sign the
// feed, else 1 and the reason on standard error.
#include <cstdio>

#include "update/update_key.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: update-key-check BASE64_KEY\n", stderr);
    return 2;
  }
  const auto key = vemra::update::decode_public_key(argv[1]);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    return 1;
  }
  return 0;
}
