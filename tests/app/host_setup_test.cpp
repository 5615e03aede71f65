#include "app/host_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bluebubbles/curl_run.hpp"
#include "fakes/log_recorder.hpp"

namespace vessaro::app {
namespace {

TEST(HostSetup, SaysWhenThereIsNoCurlToSendWith) {
  fakes::LogRecorder logs;
  const auto found = bluebubbles::curl_program();
  ASSERT_TRUE(found.has_value());
  prepare_host();
  EXPECT_THAT(logs.messages("vessaro_lib"), ::testing::IsEmpty());

  bluebubbles::use_curl_program(std::nullopt);
  prepare_host();
  bluebubbles::use_curl_program(found);
  EXPECT_TRUE(logs.has("ERROR", "vessaro_lib",
                       "No curl program on the search path: every send through BlueBubbles fails "
                       "until the relay is started with one"));
}

}  // namespace
}  // namespace vessaro::app
