// Heartbeat, quit and the idle watchdog, with a clock the test controls.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "harness.h"
#include "service/lifetime.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;

TEST(IdleRule, OnlyStrictlyLongerThanTheLimitStops) {
  const Clock::time_point seen{1000s};
  EXPECT_FALSE(idleTooLong(seen + 180s, seen, 180s));
  EXPECT_TRUE(idleTooLong(seen + 180s + 1ns, seen, 180s));
  EXPECT_FALSE(idleTooLong(seen - 420s, seen, 180s));  // still in the start grace
  EXPECT_FALSE(idleTooLong(seen, seen, 180s));
}

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<Clock::rep> ticks{0};
  void set(Clock::duration d) { ticks = d.count(); }
  Lifetime lifetime(Clock::duration checkInterval = 2ms) {
    Lifetime l;
    l.checkInterval = checkInterval;
    l.quitDelay = 20ms;
    l.now = [this] { return Clock::time_point(Clock::duration(ticks.load())); };
    return l;
  }
};

TEST(Watchdog, PageThatNeverPingsIsStoppedAtTheTwentiethCheck) {
  // Each check sees 30 seconds more; the record was made 1 ms before the
  // first check's period began.
  std::atomic<int> calls{0};
  Lifetime l;
  l.checkInterval = 1ms;
  l.now = [&calls] {
    int c = calls++;
    return Clock::time_point(c == 0 ? 0ns : 1ms + c * 30s);
  };
  TestService svc({}, l);
  ASSERT_TRUE(svc.waitForEnd(10s));
  EXPECT_EQ(calls.load(), 21);  // the record's creation plus twenty checks
}

class Heartbeat : public ::testing::Test {
 protected:
  ManualClock clock;
  std::unique_ptr<TestService> svc;

  void start() {
    svc = std::make_unique<TestService>(Options{}, clock.lifetime());
  }
  // Waits for the watchdog or quit to end serving.
  bool servingEnds(std::chrono::milliseconds limit) { return svc->waitForEnd(limit); }
};

TEST_F(Heartbeat, PingMovesTheIdleClockAndExactly180SecondsIsNotIdle) {
  clock.set(0s);
  start();
  clock.set(1000s);
  auto r = svc->request("POST", "/api/ping");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  clock.set(1180s);
  EXPECT_FALSE(servingEnds(100ms));
  clock.set(1180s + 1ms);
  EXPECT_TRUE(servingEnds(5s));
}

TEST_F(Heartbeat, RefusedOrWrongMethodPingsDoNotKeepTheServiceAlive) {
  clock.set(0s);
  start();
  clock.set(500s);
  auto wrongToken = sendRaw(svc->host, "POST /api/ping HTTP/1.1\r\nHost: " + svc->host +
                                           "\r\nX-Tavix-Session: 00\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(wrongToken.status, 403);
  EXPECT_EQ(svc->request("GET", "/api/ping").status, 405);
  // lastSeen is still start + 420 s: 180 s later and a little more ends it.
  clock.set(600s);
  EXPECT_FALSE(servingEnds(100ms));
  clock.set(600s + 1ms);
  EXPECT_TRUE(servingEnds(5s));
}

TEST_F(Heartbeat, QuitAnswersThenStopsAndClosesThePort) {
  start();
  std::string host = svc->host;
  auto r = svc->request("POST", "/api/quit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  ASSERT_TRUE(servingEnds(5s));
  EXPECT_TRUE(svc->result().ok());
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  auto colon = host.rfind(':');
  s.connect({boost::asio::ip::make_address("127.0.0.1"),
             static_cast<unsigned short>(std::stoi(host.substr(colon + 1)))},
            ec);
  EXPECT_TRUE(ec) << "the port still accepts connections";
}

}  // namespace
}  // namespace tavix::testing
