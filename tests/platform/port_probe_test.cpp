/*
 * Checks that is_port_available reports a loopback port busy while a listener holds it and free
 * once that listener is closed, and that probing leaves nothing bound, so the port can be listened
 * on again.
 */
#include <platform/port_probe.hpp>

#include <gtest/gtest.h>

#include "../support/loopback.hpp"

#include <unistd.h>

namespace {

using brelm::test::listen_loopback;

TEST(PortProbe, BusyWhileAListenerHoldsThePortFreeAfterAndStaysFree) {
  auto [fd, port] = listen_loopback({.backlog = 4});
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(brelm::platform::is_port_available(port));
  ::close(fd);
  EXPECT_TRUE(brelm::platform::is_port_available(port));
  auto [again, same] = listen_loopback({.port = port, .backlog = 4});  // the probe left nothing bound behind
  EXPECT_GE(again, 0);
  EXPECT_EQ(same, port);
  if (again >= 0) ::close(again);
}

}  // namespace
