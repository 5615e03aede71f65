/*
 * Checks how a system description is built from the text of an os-release file, then asks for that
 * of the running machine.
 */
#include "platform/os_info.hpp"

#include <gtest/gtest.h>

namespace vessaro::os_info {
namespace {

TEST(OsInfo, DescribesTheSystemFromItsOsRelease) {
  struct Case {
    const char* what;
    std::string_view text;
    std::string_view expected;
  };
  // NAME with VERSION_ID wins over PRETTY_NAME, so Debian's "(bookworm)" does not appear. Without
  // a version the pretty name is used, then NAME alone. Quotes, backslash escapes and a carriage
  // return at the line end are removed.
  for (const auto& c : std::vector<Case>{
           {"Debian 12",
            "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
            "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n",
            "Debian GNU/Linux 12"},
           {"bare and single-quoted values", "NAME=Fedora\nVERSION_ID='39'\n", "Fedora 39"},
           {"escapes and comments", "# comment\nNAME=\"Say \\\"hi\\\"\"\r\nVERSION_ID=1.2\n",
            "Say \"hi\" 1.2"},
           {"no version: the pretty name", "NAME=Arch\nPRETTY_NAME=\"Arch Linux\"\n", "Arch Linux"},
           {"name alone", "NAME=Gentoo\n", "Gentoo"},
           {"nothing usable", "ID=x\nbroken line\n", "Linux 6.1"},
       }) {
    // The second argument is the fallback, used when the text has neither name.
    EXPECT_EQ(describe_os_release(c.text, "Linux 6.1"), c.expected) << c.what;
  }
}

TEST(OsInfo, ReportsThisMachineWithoutClaimingMacos) {
  // The result depends on the machine, so only general properties can be checked.
  auto text = os_version();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("macOS"), std::string::npos);
}

}  // namespace
}  // namespace vessaro::os_info
