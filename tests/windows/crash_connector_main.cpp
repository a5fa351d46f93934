// The connector with a crash on request, for the crash report test: the
// product's start-up, then, when VEMRA_TEST_CRASH names a kind, that crash
// on a thread of its own a moment after start-up is done. Built for tests
// only; the product has no such trigger.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "app/main.hpp"
#include "log/log.hpp"

// A pure virtual call: the base's constructor calls act() on itself while
// the object is still only a Base, through a pointer the compiler cannot
// see through. Outside the unnamed namespace, so that the compiler cannot
// know Derived to be the only override and call it directly.
namespace pure_call {
struct Base;
Base* volatile g_half_built = nullptr;
struct Base {
  Base();
  virtual ~Base() = default;
  virtual void act() = 0;
};
[[gnu::noipa]] void act_on_half_built() { g_half_built->act(); }
Base::Base() {
  g_half_built = this;
  act_on_half_built();
}
struct Derived : Base {
  void act() override {}
};
}  // namespace pure_call

namespace {

using namespace std::chrono_literals;

volatile bool g_stop_recursion = false;

// Each frame keeps a page alive past the call, so the recursion can be
// neither turned into a loop nor folded away.
[[gnu::noinline]] int recurse(int depth) {
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  if (g_stop_recursion) return page[0];
  return recurse(depth + 1) + page[0];
}

void crash(std::string_view kind) {
  if (kind == "access-violation") {
    // Both volatile: a store through a pointer nobody reads again may
    // otherwise be dropped.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  } else if (kind == "terminate") {
    // An exception that nothing catches ends in std::terminate.
    throw std::runtime_error{"an exception nobody catches"};
  } else if (kind == "stack-overflow") {
    recurse(0);
  } else if (kind == "abort") {
    // What OpenSSL's fatal errors end in.
    std::abort();
  } else if (kind == "invalid-parameter") {
    // msvcrt.dll's own check of a null destination.
    char* volatile nowhere = nullptr;
    strcpy_s(nowhere, 1, "x");
  } else if (kind == "pure-call") {
    pure_call::Derived derived;
  }
}

}  // namespace

int main() {
  vemra::StartupHooks hooks;
  if (const char* kind = std::getenv("VEMRA_TEST_CRASH"); kind != nullptr) {
    hooks.after_start = [kind = std::string_view{kind}] {
      std::thread{[kind] {
        // While the main thread runs the tray, as a crash in the field would.
        std::this_thread::sleep_for(500ms);
        // The start-up's lines are in the file before the process goes.
        vemra::log::flush();
        crash(kind);
      }}.detach();
    };
  }
  vemra::run_connector(std::move(hooks));
}
