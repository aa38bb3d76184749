#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ice_transport.hpp"

namespace ice_states_test {
namespace {

using rtc::IceState;
using rtc::IceStates;

constexpr auto kGraceOver = static_cast<IceState>(-1);  // a step: the grace runs out
constexpr auto kRefused = static_cast<IceState>(-2);    // a step: libnice refuses to send
constexpr auto kSilent = static_cast<IceState>(-3);     // a step: the peer went quiet
constexpr auto kHeard = static_cast<IceState>(-4);      // a step: the peer was heard again

struct Case {
  const char* name;
  std::vector<IceState> steps;
  std::vector<IceState> reported;
  IceState last;
};

TEST(IceStates, AConnectedComponentThatFailsHasAGraceToReconnect) {
  const IceState N = IceState::Checking, C = IceState::Connected, F = IceState::Failed,
                 X = IceState::Closed, D = IceState::Disconnected, G = kGraceOver, R = kRefused,
                 S = kSilent, H = kHeard;
  const Case cases[] = {
      {"failure before any connection is final", {N, F, N, C}, {N, F}, F},
      {"failure and reconnection within the grace are not heard", {N, C, F, N, C, C}, {N, C}, C},
      {"failure without reconnection is heard when the grace ends",
       {N, C, F, N, G, C},
       {N, C, F},
       F},
      {"a second failure after a reconnection has its own grace", {N, C, F, C, F, C, G}, {N, C}, C},
      {"the grace ending after a reconnection changes nothing", {N, C, F, C, G}, {N, C}, C},
      {"nothing follows a close", {N, C, F, X, G, C}, {N, C}, X},
      {"a send refused for want of consent fails a connected component", {N, C, R}, {N, C, F}, F},
      {"a refusal during the grace fails at once: the revoked consent does not come back",
       {N, C, F, R, C},
       {N, C, F},
       F},
      {"a reconnection that still refuses to send has failed", {N, C, F, R, C, R}, {N, C, F}, F},
      {"a refusal before any connection changes nothing", {N, R, C}, {N, C}, C},
      {"a connected component whose peer goes quiet is disconnected, and connected once heard",
       {N, C, S, S, H, H},
       {N, C, D, C},
       C},
      {"silence before any connection changes nothing", {N, S, H, C}, {N, C}, C},
      {"libnice's own reconnection does not hide the silence", {N, C, S, C, N}, {N, C, D}, D},
      {"a disconnected component that libnice fails gets the grace, then fails",
       {N, C, S, F, G},
       {N, C, D, F},
       F},
      {"a peer heard during the grace reads connected again", {N, C, S, F, H, C}, {N, C, D, C}, C},
      {"a refusal fails a disconnected component", {N, C, S, R, H}, {N, C, D, F}, F},
      {"nothing is heard after a close", {N, C, S, X, H}, {N, C, D}, X},
  };
  for (const auto& c : cases) {
    IceStates states;
    std::vector<IceState> reported;
    for (IceState s : c.steps) {
      std::optional<IceState> r;
      if (s == G)
        r = states.grace_over();
      else if (s == R)
        r = states.consent_refused();
      else if (s == kSilent)
        r = states.silent();
      else if (s == kHeard)
        r = states.heard();
      else if (s == X)
        states.close();
      else
        r = states.component(s);
      if (r) reported.push_back(*r);
    }
    EXPECT_EQ(reported, c.reported) << c.name;
    EXPECT_EQ(states.state(), c.last) << c.name;
    EXPECT_FALSE(states.reconnecting() && c.last != C && c.last != D) << c.name;
  }
}

TEST(IceStates, ReconnectingIsTrueOnlyBetweenAFailureAndItsOutcome) {
  IceStates states;
  states.component(IceState::Checking);
  EXPECT_FALSE(states.reconnecting());
  states.component(IceState::Connected);
  EXPECT_FALSE(states.component(IceState::Failed));
  EXPECT_TRUE(states.reconnecting());
  EXPECT_EQ(states.state(), IceState::Connected);
  EXPECT_FALSE(states.component(IceState::Checking));
  EXPECT_TRUE(states.reconnecting());
  EXPECT_FALSE(states.component(IceState::Connected));
  EXPECT_FALSE(states.reconnecting());
}

}  // namespace
}  // namespace ice_states_test
