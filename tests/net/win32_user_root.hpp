// Windows tests: a throw-away root certificate in the current user's ROOT
// store, added through CryptoAPI and taken out again.
#pragma once

#include <vector>

namespace vemra::test {

class UserRoot {
 public:
  // Adds `der` to the current user's ROOT store; ok() says whether it went in.
  explicit UserRoot(std::vector<unsigned char> der);
  ~UserRoot();
  UserRoot(const UserRoot&) = delete;
  UserRoot& operator=(const UserRoot&) = delete;
  bool ok() const { return added_; }

 private:
  std::vector<unsigned char> der_;
  bool added_ = false;
};

}  // namespace vemra::test
