/*
 * Checks small parts of the comm layer by comparing their results with exact strings or a yes or
 * no: the printed forms of CommError, the helpers that classify and word system errors, and the
 * default address of a Transport. None of it opens a connection.
 */
#include <cerrno>
#include <string>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "comm/comm/comm.hpp"
#include "comm/comm/error.hpp"
#include "comm/comm/settings.hpp"

using molvex::comm::CommError;

namespace {

TEST(CommError, DisplayAndDebugForms) {
  struct Case {
    CommError e;
    std::string display, debug, alternate;
  } cases[] = {
      {CommError::channel_closed(), "channel closed", "ChannelClosed", "ChannelClosed"},
      {CommError::io("early eof"), "io error: early eof", R"(Io("early eof"))", "Io(\n    \"early eof\",\n)"},
      {CommError::serialization(R"(bad "tag" \ here)"), R"(serialization error: bad "tag" \ here)",
       R"(Serialization("bad \"tag\" \\ here"))", "Serialization(\n    \"bad \\\"tag\\\" \\\\ here\",\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.debug(true), c.alternate);
    EXPECT_EQ(fmt::format("{}", c.e), c.display);
  }
}

// Either the number or the text is enough. With 105 or 55 the text does not matter; with 0 the
// text decides, and both ENOBUFS and the spelled-out phrase match.
TEST(Settings, NoBufferSpaceIsToldApartFromOtherErrors) {
  struct Case {
    int no;
    std::string text;
    bool expected;
  } cases[] = {
      {105, "anything", true},
      {55, "anything", true},
      {0, "send failed: ENOBUFS", true},
      {0, "No Buffer Space Available", true},
      {104, "Connection reset by peer (os error 104)", false},
      {0, "early eof", false},
  };
  for (const auto& c : cases) EXPECT_EQ(molvex::comm::is_no_buffer_space(c.no, c.text), c.expected) << c.text;
  EXPECT_TRUE(molvex::comm::is_no_buffer_space(boost::system::error_code(ENOBUFS, boost::system::system_category())));
  EXPECT_FALSE(molvex::comm::is_no_buffer_space(boost::asio::error::connection_reset));
}

TEST(Settings, OsErrorTextCarriesTheErrorNumber) {
  // The expected 111 is ECONNREFUSED as Linux numbers it, so the text holds there.
  auto text = molvex::comm::os_error_text(boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
  EXPECT_EQ(text, "Connection refused (os error 111)");
}

// Leaves new_address() to the base class, whose default is what the test below reads; listen and
// connect are never called.
struct Plain : molvex::comm::Transport {
  molvex::comm::Task<std::unique_ptr<molvex::comm::Listener>> listen(std::string) override { co_return CommError::io("x"); }
  molvex::comm::Task<molvex::comm::CommPtr> connect(std::string) override { co_return CommError::io("x"); }
};

TEST(Transport, DefaultAddressIsLoopbackWithAnyPort) {
  Plain t;
  EXPECT_EQ(t.new_address(), "127.0.0.1:0");
  EXPECT_EQ(t.new_address(), "127.0.0.1:0");
}

}  // namespace
