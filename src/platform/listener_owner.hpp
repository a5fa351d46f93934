// Whose socket listens on a local address and port, as platform::listener_owner
// tells it (socket_owner.hpp), in a header of its own for the types that
// carry the answer.
#pragma once

namespace vemra::platform {

enum class ListenerOwner {
  ours,           // the user this process runs as (on Windows: in this session)
  other_user,     // another user
  other_session,  // on Windows: a process of another session (this user's elsewhere, or another user's)
  none,           // nothing listens there
  unknown,        // the system would not say
};

}  // namespace vemra::platform
