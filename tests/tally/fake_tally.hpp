// An in-process fake Tally for tests: a loopback HTTP server on a free port
// that answers every request through a lambda and counts what reached it.
//
//   FakeTally srv{[](const Request&) { return Response{200, "<ENVELOPE/>"}; }};
//   client.post_xml(xml, srv.port());
//   EXPECT_EQ(srv.request_count(), 1u);
//
// Link the CMake target `fake_tally`.
#pragma once

#include "tally-sim/http_server.hpp"

namespace vemra::test {

using FakeTally = tally_sim::HttpServer;
using tally_sim::Request;
using tally_sim::Response;

}  // namespace vemra::test
